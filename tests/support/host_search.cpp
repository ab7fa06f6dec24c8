// See host_search.h.
#include "support/host_search.h"
#include <windows.h>
#include <cstdlib>
#include "support/process.h"

bool take_search_option(host_search& s, const std::string& name, const std::string& value) {
  if (name == "--hklm") s.hklm = value;
  else if (name == "--preload") s.preloads.push_back(value);
  else if (name == "--dll-directory") s.dll_directory = value;
  else if (name == "--path") s.sets_path = true, s.path = value;
  else if (name == "--add-dll-directory") s.added.push_back(value);
  else if (name == "--default-dll-directories") s.default_directories = strtoul(value.c_str(), nullptr, 0);
  else return false;
  return true;
}

std::string set_up_search(const host_search& s) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, s.hklm.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS ||
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS)
    return "cannot map HKEY_LOCAL_MACHINE onto HKEY_CURRENT_USER\\" + s.hklm;
  if (s.sets_path && !SetEnvironmentVariableW(L"PATH", utf16_of(s.path).c_str())) return "cannot set PATH";
  if (!s.dll_directory.empty() && !SetDllDirectoryW(utf16_of(s.dll_directory).c_str())) return "SetDllDirectory failed";
  for (const std::string& a : s.added)
    if (!AddDllDirectory(utf16_of(a).c_str())) return "AddDllDirectory failed for " + a;
  if (s.default_directories && !SetDefaultDllDirectories(s.default_directories)) return "SetDefaultDllDirectories failed";
  for (const std::string& p : s.preloads)
    if (!LoadLibraryW(utf16_of(p).c_str())) return "cannot preload " + p;
  return "";
}
