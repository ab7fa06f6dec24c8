// The system's libraries: see system_library.h.
#include "explain/host/system_library.h"
#include <string>

HMODULE system_library(const wchar_t* name) {
  if (HMODULE loaded = GetModuleHandleW(name)) return loaded;
  // The library and what it loads in turn, from the system folder only.
  if (HMODULE h = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return h;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  // A system without the search flags (Windows 7 before KB2533623): the
  // library by its full path; what it imports the system protects there.
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (!n || n >= MAX_PATH) return nullptr;
  return LoadLibraryW((std::wstring(folder) + L"\\" + name).c_str());
}
