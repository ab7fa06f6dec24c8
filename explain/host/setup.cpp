// The host set-up: see setup.h.
#include "explain/host/setup.h"
#include <windows.h>
#include "explain/host/paths.h"
#include "explain/render/quote.h"

namespace {

bool map_hklm(const std::string& hklm, std::string* why) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, hklm.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return *why = "cannot open HKEY_CURRENT_USER\\" + hklm, false;
  if (RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS)
    return *why = "cannot map HKEY_LOCAL_MACHINE onto HKEY_CURRENT_USER\\" + hklm, false;
  return true;
}

bool load_preloads(const host_setup& host, host_applied& a, std::string* why) {
  for (const std::string& p : host.preloads) {
    HMODULE h = LoadLibraryA(p.c_str());
    if (!h)
      return *why = "--preload " + shown(p) + ": cannot load it (error " + std::to_string(GetLastError()) + ")", false;
    char path[MAX_PATH] = {};
    GetModuleFileNameA(h, path, sizeof path);
    a.preloads.push_back({p, path});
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
    if (!SetCurrentDirectoryA(host.host_cwd.c_str()))
      return *why = "--host-cwd " + shown(host.host_cwd) + ": cannot be made the working directory (error " +
                    std::to_string(GetLastError()) + ")",
             false;
    a.cwd_is_host = true;
  }
  char cwd[MAX_PATH] = {};
  GetCurrentDirectoryA(sizeof cwd, cwd);
  a.cwd = cwd;
  if (host.has_dll_directory) {
    if (!SetDllDirectoryA(host.dll_directory.c_str()))
      return *why = "--dll-directory " + shown(host.dll_directory) + ": SetDllDirectoryA refused it (error " +
                    std::to_string(GetLastError()) + ")",
             false;
    a.has_dll_directory = true;
    a.dll_directory = host.dll_directory;
  }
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
