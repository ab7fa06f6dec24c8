// The loader's search: see search.h.
#include "explain/observe/search.h"
#include <windows.h>
#include "explain/host/paths.h"

namespace {

bool same(const std::string& a, const std::string& b) {
  return !a.empty() && _stricmp(without_final_slash(a).c_str(), without_final_slash(b).c_str()) == 0;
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
  const DWORD n = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (!n) return std::string();
  std::string env(n, '\0');
  GetEnvironmentVariableA("PATH", &env[0], n);
  env.resize(n - 1);
  return env;
}

search_setup this_setup() {
  search_setup s;
  s.program = without_final_slash(folder_of(own_program()));
  char dir[MAX_PATH] = {};
  if (GetDllDirectoryA(sizeof dir, dir)) s.dll_directory = dir;
  GetSystemDirectoryA(dir, sizeof dir);
  s.system = dir;
  GetWindowsDirectoryA(dir, sizeof dir);
  s.windows = dir;
  s.system16 = s.windows + "\\system";
  GetCurrentDirectoryA(sizeof dir, dir);
  s.working = dir;
  s.path = split(environment_path());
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

search_snapshot label_search(const std::vector<std::string>& folders, const search_setup& setup) {
  const std::string* known[] = {&setup.program, &setup.dll_directory, nullptr, &setup.system, &setup.system16,
                                &setup.windows, &setup.working};
  search_snapshot out;
  unsigned at_least = 0;  // the role of the folder before, in the loader's order
  for (const std::string& f : folders) {
    searched_folder s = {f, folder_role::path, false};
    for (const searched_folder& before : out) s.repeated = s.repeated || same(before.path, f);
    unsigned role = at_least;
    while (role < 7 && !(known[role] && same(*known[role], f))) ++role;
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

search_snapshot loader_search() {
  const search_setup setup = this_setup();
  typedef LONG(WINAPI * get_dll_path_fn)(const wchar_t*, ULONG, wchar_t**, wchar_t**);
  typedef void(WINAPI * release_path_fn)(wchar_t*);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto get_path = reinterpret_cast<get_dll_path_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrGetDllPath")));
  auto release = reinterpret_cast<release_path_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlReleasePath")));
  wchar_t* path = nullptr;
  wchar_t* unused = nullptr;
  std::string list;
  if (get_path && get_path(L"ZUMRILS.DLL", 0, &path, &unused) == 0 && path) {
    list = narrow(path);
    if (release) release(path);
  } else {
    list = documented_order(setup);
  }
  std::vector<std::string> folders;
  for (std::string folder : split(list)) folders.push_back(without_final_slash(folder == "." ? setup.working : folder));
  return label_search(folders, setup);
}
