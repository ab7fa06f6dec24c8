// The host set-up: see setup.h. Made with the system's wide calls: the
// module never names these folders and files, the loader or the host does,
// so they may lie outside the ANSI code page.
#include "explain/host/setup.h"
#include <windows.h>
#include "explain/host/paths.h"
#include "explain/text/encoding.h"
#include "explain/text/quote.h"

namespace {

std::string error_text() { return std::to_string(GetLastError()); }

// Looked up when they are used: a system without them can still run every
// other set-up.
template <typename F>
F kernel32_function(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

bool map_hklm(const std::string& hklm, std::string* why) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, wide_of(hklm).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return *why = "cannot open HKEY_CURRENT_USER\\" + hklm, false;
  if (RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS)
    return *why = "cannot map HKEY_LOCAL_MACHINE onto HKEY_CURRENT_USER\\" + hklm, false;
  return true;
}

bool load_preloads(const host_setup& host, host_applied& a, std::string* why) {
  for (const std::string& p : host.preloads) {
    HMODULE h = LoadLibraryW(wide_of(p).c_str());
    if (!h) return *why = "--preload " + shown(p) + ": cannot load it (error " + error_text() + ")", false;
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(h, path, sizeof path / sizeof *path);
    a.preloads.push_back({p, utf8_of_wide(path, n)});
  }
  return true;
}

// The search set-up of the loader: PATH, DLL directory, added directories,
// default directories, in that order (the default directories decide only
// at the next load, whenever they were set).
bool set_search(const host_setup& host, host_applied& a, std::string* why) {
  if (host.has_path) {
    if (!SetEnvironmentVariableW(L"PATH", wide_of(host.path).c_str()))
      return *why = "--path " + shown(host.path) + ": cannot be set (error " + error_text() + ")", false;
    a.has_path = true, a.path = host.path;
  }
  if (host.has_dll_directory) {
    if (!SetDllDirectoryW(wide_of(host.dll_directory).c_str()))
      return *why = "--dll-directory " + shown(host.dll_directory) + ": SetDllDirectoryA refused it (error " +
                    error_text() + ")",
             false;
    a.has_dll_directory = true;
    a.dll_directory = host.dll_directory;
  }
  typedef void*(WINAPI * add_fn)(const wchar_t*);
  typedef BOOL(WINAPI * set_default_fn)(DWORD);
  const auto add = kernel32_function<add_fn>("AddDllDirectory");
  const auto set_default = kernel32_function<set_default_fn>("SetDefaultDllDirectories");
  if ((!host.added_directories.empty() && !add) || (host.has_default_directories && !set_default))
    return *why = "--add-dll-directory and --default-dll-directories: this system has no AddDllDirectory and "
                  "SetDefaultDllDirectories",
           false;
  for (const std::string& d : host.added_directories) {
    if (!add(wide_of(d).c_str()))
      return *why = "--add-dll-directory " + shown(d) + ": AddDllDirectory refused it (error " + error_text() + ")", false;
    a.added_directories.push_back(d);
  }
  if (host.has_default_directories) {
    if (!set_default(host.default_directories))
      return *why = format("--default-dll-directories 0x%X: SetDefaultDllDirectories refused it (error %s)",
                           host.default_directories, error_text().c_str()),
             false;
    a.has_default_directories = true, a.default_directories = host.default_directories;
  }
  return true;
}

}  // namespace

bool apply_host_setup(const host_setup& host, host_applied* applied, std::string* why) {
  host_applied a;
  if (!host.hklm.empty()) {
    if (!map_hklm(host.hklm, why)) return false;
    a.hklm = host.hklm;
  }
  if (!host.host_cwd.empty()) {
    if (!SetCurrentDirectoryW(wide_of(host.host_cwd).c_str()))
      return *why = "--host-cwd " + shown(host.host_cwd) + ": cannot be made the working directory (error " +
                    error_text() + ")",
             false;
    a.cwd_is_host = true;
  }
  wchar_t cwd[32768];
  const DWORD n = GetCurrentDirectoryW(sizeof cwd / sizeof *cwd, cwd);
  a.cwd = utf8_of_wide(cwd, n < sizeof cwd / sizeof *cwd ? n : 0);
  if (!set_search(host, a, why)) return false;
  a.program_folder = folder_of(own_program());
  if (!host.placed_from.empty()) {
    if (host.host_dir.empty() || !same_folder(a.program_folder, host.host_dir))
      return *why = std::string(placed_copy_flag) + " is the tool's own: use --host-dir", false;
    a.program_folder_is_host = true;
  }
  if (!load_preloads(host, a, why)) return false;
  *applied = a;
  return true;
}
