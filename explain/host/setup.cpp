// The host set-up: see setup.h. Made with the system's wide calls: the
// module never names these folders and files, the loader or the host does,
// so they may lie outside the ANSI code page.
#include "explain/host/setup.h"
#include <windows.h>
#include "explain/host/paths.h"
#include "explain/host/system_library.h"
#include "explain/observe/refusal.h"
#include "explain/text/encoding.h"

namespace {

// Looked up when they are used: a system without them can still run every
// other set-up.
typedef void*(WINAPI* add_fn)(const wchar_t*);
typedef BOOL(WINAPI* set_default_fn)(DWORD);

bool map_hklm(const std::string& hklm, refusal* why) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, wide_of(hklm).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return *why = {.kind = refusal_kind::hklm_not_opened, .name = hklm}, false;
  if (RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS)
    return *why = {.kind = refusal_kind::hklm_not_mapped, .name = hklm}, false;
  return true;
}

bool load_preloads(const host_setup& host, host_applied& a, refusal* why) {
  for (const std::string& p : host.preloads) {
    HMODULE h = LoadLibraryW(wide_of(p).c_str());
    if (!h) return *why = {.kind = refusal_kind::preload_not_loaded, .path = p, .error = GetLastError()}, false;
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(h, path, sizeof path / sizeof *path);
    a.preloads.push_back({p, utf8_of_wide(path, n)});
  }
  return true;
}

// The search set-up of the loader: PATH, DLL directory, added directories,
// default directories, in that order (the default directories decide only
// at the next load, whenever they were set).
bool set_search(const host_setup& host, host_applied& a, refusal* why) {
  if (host.has_path) {
    if (!SetEnvironmentVariableW(L"PATH", wide_of(host.path).c_str()))
      return *why = {.kind = refusal_kind::path_not_set, .name = host.path, .error = GetLastError()}, false;
    a.has_path = true, a.path = host.path;
  }
  if (host.has_dll_directory) {
    if (!SetDllDirectoryW(wide_of(host.dll_directory).c_str()))
      return *why = {.kind = refusal_kind::dll_directory_refused, .path = host.dll_directory, .error = GetLastError()},
             false;
    a.has_dll_directory = true;
    a.dll_directory = host.dll_directory;
  }
  const auto add = system_function<add_fn>(L"kernel32.dll", "AddDllDirectory");
  const auto set_default = system_function<set_default_fn>(L"kernel32.dll", "SetDefaultDllDirectories");
  if ((!host.added_directories.empty() && !add) || (host.has_default_directories && !set_default))
    return *why = {.kind = refusal_kind::no_directory_calls}, false;
  // A folder AddDllDirectory refuses (one that does not exist) is left out,
  // as a host that does not look at the result goes on without it.
  for (const std::string& d : host.added_directories) {
    if (add(wide_of(d).c_str()))
      a.added_directories.push_back(d);
    else
      a.added_refused.push_back({d, GetLastError()});
  }
  if (host.has_default_directories) {
    if (!set_default(host.default_directories))
      return *why = {.kind = refusal_kind::default_directories_refused, .error = GetLastError(),
                     .value = host.default_directories},
             false;
    a.has_default_directories = true, a.default_directories = host.default_directories;
  }
  return true;
}

}  // namespace

bool load_only_from_the_system_folder() {
  const auto set_default = system_function<set_default_fn>(L"kernel32.dll", "SetDefaultDllDirectories");
  return set_default && set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool apply_host_setup(const host_setup& host, host_applied* applied, refusal* why) {
  // Of the module's imports, user32 is the one the tool's image does not
  // import itself; Windows keeps it as a known library and maps it from
  // the system folder whatever a host searches, so it comes from there
  // before the host's search is set up (under Wine, what it imports, too).
  system_library(L"user32.dll");
  host_applied a;
  if (!host.hklm.empty()) {
    if (!map_hklm(host.hklm, why)) return false;
    a.hklm = host.hklm;
  }
  if (!host.host_cwd.empty()) {
    if (!SetCurrentDirectoryW(wide_of(host.host_cwd).c_str()))
      return *why = {.kind = refusal_kind::host_cwd_refused, .path = host.host_cwd, .error = GetLastError()}, false;
    a.cwd_is_host = true;
  }
  wchar_t cwd[32768];
  const DWORD n = GetCurrentDirectoryW(sizeof cwd / sizeof *cwd, cwd);
  a.cwd = utf8_of_wide(cwd, n < sizeof cwd / sizeof *cwd ? n : 0);
  if (!set_search(host, a, why)) return false;
  a.program_folder = folder_of(own_program());
  if (!host.placed_from.empty()) {
    if (host.host_dir.empty() || !same_folder(a.program_folder, host.host_dir))
      return *why = {.kind = refusal_kind::placed_copy_by_hand}, false;
    a.program_folder_is_host = true;
  }
  if (!load_preloads(host, a, why)) return false;
  *applied = a;
  return true;
}
