// The loader's search: see search.h.
#include "explain/observe/search.h"
#include <windows.h>
#include "explain/host/paths.h"
#include "explain/text/encoding.h"

namespace {

bool same(const std::string& a, const std::string& b) {
  return !a.empty() && same_path_text(without_final_slash(a), without_final_slash(b));
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string environment_path() {
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (!n) return std::string();
  std::wstring env(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"PATH", &env[0], n);
  return utf8_of_wide(env.c_str(), got < n ? got : 0);
}

search_setup this_setup(const std::vector<std::string>& added) {
  search_setup s;
  s.program = without_final_slash(folder_of(own_program()));
  wchar_t dir[32768] = {};
  const DWORD room = sizeof dir / sizeof *dir;
  if (GetDllDirectoryW(room, dir)) s.dll_directory = utf8_of_wide(dir);
  GetSystemDirectoryW(dir, room);
  s.system = utf8_of_wide(dir);
  GetWindowsDirectoryW(dir, room);
  s.windows = utf8_of_wide(dir);
  s.system16 = s.windows + "\\system";
  GetCurrentDirectoryW(room, dir);
  s.working = utf8_of_wide(dir);
  s.path = split(environment_path());
  s.added = added;
  return s;
}

// Without the loader's answer: the standard order as documented. A DLL
// directory takes the working directory's place. (An empty one cannot be
// told from none here: the working directory is then listed.)
std::string documented_order(const search_setup& s) {
  std::string list = s.program + ";";
  if (!s.dll_directory.empty()) list += s.dll_directory + ";";
  list += s.system + ";" + s.system16 + ";" + s.windows + ";" + (s.dll_directory.empty() ? ".;" : "");
  return list + environment_path();
}

}  // namespace

namespace {

// Whether f has the role r in this set-up (every role but PATH, which is
// told apart otherwise).
bool has_role(const search_setup& setup, unsigned r, const std::string& f) {
  const std::string* known[] = {&setup.program, &setup.dll_directory, nullptr, &setup.system, &setup.system16,
                                &setup.windows, &setup.working};
  if (r == static_cast<unsigned>(folder_role::added)) {
    for (const std::string& a : setup.added)
      if (same(a, f)) return true;
    return false;
  }
  return r < 7 && known[r] && same(*known[r], f);
}

}  // namespace

search_snapshot label_search(const std::vector<std::string>& folders, const search_setup& setup) {
  search_snapshot out;
  unsigned at_least = 0;  // the role of the folder before, in the loader's order
  for (const std::string& f : folders) {
    searched_folder s = {f, folder_role::path, false};
    for (const searched_folder& before : out) s.repeated = s.repeated || same(before.path, f);
    unsigned role = at_least;
    while (role < 7 && !has_role(setup, role, f)) ++role;
    // With default DLL directories the DLL directory comes after the added ones.
    if (role == 7 && has_role(setup, static_cast<unsigned>(folder_role::dll_directory), f))
      role = static_cast<unsigned>(folder_role::dll_directory);
    if (role < 7) {
      s.role = static_cast<folder_role>(role);
    } else {
      bool in_path = false;
      for (const std::string& p : setup.path) in_path = in_path || same(p, f);
      // What comes before the system folders and is not the DLL directory was added to the search.
      s.role = in_path || at_least > static_cast<unsigned>(folder_role::system) ? folder_role::path : folder_role::added;
      role = static_cast<unsigned>(s.role);
    }
    at_least = role;
    out.push_back(s);
  }
  return out;
}

search_snapshot loader_search(const std::vector<std::string>& added) {
  const search_setup setup = this_setup(added);
  typedef LONG(WINAPI * get_dll_path_fn)(const wchar_t*, ULONG, wchar_t**, wchar_t**);
  typedef void(WINAPI * release_path_fn)(wchar_t*);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto get_path = reinterpret_cast<get_dll_path_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrGetDllPath")));
  auto release = reinterpret_cast<release_path_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlReleasePath")));
  wchar_t* path = nullptr;
  wchar_t* unused = nullptr;
  std::string list;
  if (get_path && get_path(L"ZUMRILS.DLL", 0, &path, &unused) == 0 && path) {
    list = utf8_of_wide(path);
    if (release) release(path);
  } else {
    list = documented_order(setup);
  }
  std::vector<std::string> folders;
  for (std::string folder : split(list)) folders.push_back(without_final_slash(folder == "." ? setup.working : folder));
  return label_search(folders, setup);
}
