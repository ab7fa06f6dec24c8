// Facts about files, in the child: see file_facts.h.
#include "explain/observe/file_facts.h"
#include <windows.h>
#include "binding/binding_layout.h"
#include "binding/version_rule.h"
#include "explain/host/paths.h"
#include "explain/observe/loader_names.h"
#include "explain/observe/child.h"
#include "explain/observe/file_version.h"
#include "explain/observe/inventory.h"
#include "explain/observe/library_file.h"
#include "explain/observe/search.h"
#include "explain/text/encoding.h"
#include "peimage/pe_view.h"

bool running_wow64() {
  BOOL wow = FALSE;
  typedef BOOL(WINAPI * is_wow64_fn)(HANDLE, BOOL*);
  auto f = reinterpret_cast<is_wow64_fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsWow64Process")));
  return f && f(GetCurrentProcess(), &wow) && wow;
}

namespace {

// Whether the key (a path "HKLM\...") exists in the 64-bit view of the registry.
bool in_64bit_view(const std::string& key) {
  if (key.rfind("HKLM\\", 0) != 0) return false;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide_of(key.substr(5)).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

// Where the loader would look for the name and find a file (is_file) or a
// folder (is_folder) of it: the first folder of its search that holds one,
// or the path itself.
std::string locate(const std::string& asked, const search_snapshot& search,
                   bool (*there)(const std::string&) = &is_file) {
  const std::string name = with_extension(asked);
  if (!searched_name(name)) return there(name) ? name : std::string();
  for (const searched_folder& f : search)
    if (there(f.path + "\\" + name)) return f.path + "\\" + name;
  return std::string();
}

bool same_name(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

// A library an import names that the loader would not find: not loaded in
// the process and in none of the folders of the load's search, along which
// the loader looks for a library's imports too, and for theirs in turn.
// *via: the library, itself found, that imports it ("" the file). ""
// when each is there (then one of them cannot be loaded in turn).
std::string missing_import_of(const std::string& file, const search_snapshot& search, std::string* via,
                              std::vector<std::string>& seen, int depth = 0) {
  for (const std::string& dll : read_library_file(file).import_dlls) {
    bool known = false;
    for (const std::string& s : seen) known = known || same_name(s, dll);
    if (known || GetModuleHandleW(wide_of(dll).c_str())) continue;
    seen.push_back(dll);
    std::string found;
    for (const searched_folder& f : search)
      if (found.empty() && is_file(f.path + "\\" + dll)) found = f.path + "\\" + dll;
    if (found.empty()) return dll;
    if (depth < 8) {
      const std::string deeper = missing_import_of(found, search, via, seen, depth + 1);
      if (!deeper.empty()) {
        if (via->empty()) *via = dll;
        return deeper;
      }
    }
  }
  return std::string();
}

load_fact failed_load(const observation& o, uint32_t i) {
  const library_call& l = o.events[i].library;
  const bool known = l.search >= 0 && static_cast<size_t>(l.search) < o.searches.size();
  const search_snapshot search = known ? o.searches[static_cast<size_t>(l.search)] : search_snapshot{};
  load_fact f{i, locate(l.asked, search), is_folder(folder_part(l.asked)), image_kind::dll, 0, "", ""};
  if (!f.located.empty() && l.error == ERROR_BAD_EXE_FORMAT) f.image = image_of(f.located, &f.machine, &f.why);
  if (!f.located.empty() && l.error == ERROR_MOD_NOT_FOUND) {
    std::vector<std::string> seen;
    f.missing_import = missing_import_of(f.located, search, &f.missing_via, seen);
    const std::string beside = folder_part(f.located) + "\\" + f.missing_import;
    if (!f.missing_import.empty() && is_file(beside)) f.import_beside = beside;
  }
  if (f.located.empty() && l.error == ERROR_ACCESS_DENIED) {
    f.located = locate(l.asked, search, &is_folder);
    f.located_is_folder = !f.located.empty();
  }
  return f;
}

// What the loader does with each of the module's own imports in the host's
// set-up: in every process, loaded first by the host, in a folder of the
// search, a known DLL (which the loader takes from the system folder
// whatever the search), or none of those.
module_import reach_of(const std::string& dll, const host_applied& h, const search_snapshot& search,
                       const std::vector<std::string>& known) {
  for (const char* always : {"KERNEL32.dll", "KERNELBASE.dll", "ntdll.dll"})
    if (same_name(dll, always)) return {dll, import_reach::always_loaded, ""};
  for (const host_applied::preload& p : h.preloads)
    if (same_name(base_name(p.file), dll)) return {dll, import_reach::loaded_first, p.file};
  for (const std::string& k : known)
    if (same_name(k, dll)) return {dll, import_reach::in_folder, "(a known DLL)"};
  for (const searched_folder& f : search)
    if (is_file(f.path + "\\" + dll)) return {dll, import_reach::in_folder, f.path};
  return {dll, import_reach::out_of_reach, ""};
}

// The imports of the libraries the module loaded that name an entry their
// library, loaded here with them, does not export.
std::vector<damaged_import> damaged_imports_of(const observation& o) {
  std::vector<std::string> files;
  for (const event& e : o.events)
    if ((e.kind == event_kind::load || e.kind == event_kind::probe) && e.library.handle && !e.library.file.empty()) {
      bool known = false;
      for (const std::string& f : files) known = known || same_path_text(f, e.library.file);
      if (!known) files.push_back(e.library.file);
    }
  std::vector<damaged_import> out;
  for (const std::string& file : files) {
    child_step();
    for (const auto& i : imports_of(file)) {
      const HMODULE h = GetModuleHandleW(wide_of(i.first).c_str());
      if (!h) continue;
      if (!entry_address(h, i.second)) out.push_back({file, i.first, i.second});
    }
  }
  return out;
}

// The keys below the product key whose names a version value can hold.
std::vector<std::string> version_keys() {
  std::vector<std::string> out;
  HKEY product = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, product_key_name, 0, KEY_READ, &product) != ERROR_SUCCESS) return out;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    if (RegEnumKeyExA(product, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // The names a value of the module's 20-byte buffer can hold, as the module reads them: in ANSI.
    if (size < text_version_size) out.push_back(utf8_of(name));
  }
  RegCloseKey(product);
  return out;
}

// The library files of either variant in the non-empty entries of each
// "BIN" value read and in the folders of the loader's search.
std::vector<std::string> present_libraries(const observation& o) {
  std::vector<std::string> places;
  for (const event& e : o.events) {
    if (e.entry != 0 || e.kind != event_kind::value_read || e.registry.name != bin_value || e.registry.status) continue;
    for (const std::string& entry : search_list_entries(e.registry.data))
      if (!entry.empty()) places.push_back(utf8_of(entry));
  }
  for (const searched_folder& f : o.facts.final_search) places.push_back(f.path);
  std::vector<std::string> out;
  for (const std::string& p : places)
    for (char letter : {selector_s, selector_m}) {
      const std::string f = (p.back() == '\\' ? p : p + "\\") + rts_base_letters + std::string(1, letter) + library_extension;
      if (is_file(f)) out.push_back(f);
    }
  return out;
}

}  // namespace

image_kind image_of(const std::string& path, uint16_t* machine, std::string* why) {
  const library_file_facts f = read_library_file(path);
  *machine = f.machine;
  *why = f.exists ? f.unreadable_why : "no such file";
  return f.exists && f.unreadable_why.empty() ? f.image : image_kind::unreadable;
}

windows_facts windows_now() {
  windows_facts w;
  typedef LONG(WINAPI * get_version_fn)(OSVERSIONINFOW*);
  auto get_version = reinterpret_cast<get_version_fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  if (get_version && get_version(&v) == 0)
    w.version = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                std::to_string(v.dwBuildNumber);
  SYSTEM_INFO si = {};
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL: w.architecture = "x86"; break;
    case PROCESSOR_ARCHITECTURE_AMD64: w.architecture = "x64"; break;
    case 12 /* PROCESSOR_ARCHITECTURE_ARM64 */: w.architecture = "arm64"; break;
    default: w.architecture = "other"; break;
  }
  return w;
}

std::vector<std::string> known_dlls() {
  std::vector<std::string> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256], data[MAX_PATH];
    DWORD name_size = 256, data_size = sizeof data, type = 0;
    if (RegEnumValueW(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size) != ERROR_SUCCESS)
      break;
    if (type == REG_SZ && data_size >= sizeof(wchar_t)) out.push_back(utf8_of_wide(data, data_size / sizeof(wchar_t)));
  }
  RegCloseKey(key);
  return out;
}

std::vector<module_import> module_import_reach(const std::string& dll, const host_applied& h, const search_snapshot& search,
                                               const std::vector<std::string>& known) {
  std::vector<module_import> out;
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file_checked(wide_of(dll), &bytes, &why)) return out;
  const pe_file pe(bytes);
  for (const std::string& ansi : pe.import_dlls()) out.push_back(reach_of(utf8_of(ansi), h, search, known));
  return out;
}

void take_file_facts(observation& o, const std::string& dll) {
  file_facts& f = o.facts;
  f.wow64 = running_wow64();
  f.windows = windows_now();
  f.dll_directory_exists = o.host.has_dll_directory && is_folder(o.host.dll_directory);
  f.module_version = file_version(dll, &f.module_version_damaged);
  f.final_search = loader_search(o.host.added_directories);
  // The same name asked along the same search gives the same facts.
  std::vector<std::pair<std::pair<std::string, int32_t>, load_fact>> looked;
  for (uint32_t i = 0; i < o.events.size(); ++i) {
    const event& e = o.events[i];
    if (e.kind == event_kind::load && !e.library.handle && static_cast<int32_t>(i) != o.stop.event) {
      child_step();
      const std::pair<std::string, int32_t> key{e.library.asked, e.library.search};
      const load_fact* same = nullptr;
      for (const auto& l : looked)
        if (l.first == key && o.events[l.second.event].library.error == e.library.error) same = &l.second;
      load_fact fact = same ? *same : failed_load(o, i);
      fact.event = i;
      if (!same) looked.push_back({key, fact});
      f.loads.push_back(fact);
    }
    if (e.kind == event_kind::key_open && e.entry == 0 && e.registry.status && f.wow64 && o.host.hklm.empty() &&
        in_64bit_view(e.registry.path))
      f.keys_in_64bit_view.push_back(i);
    if (e.kind != event_kind::lookup) continue;
    bool known = false;
    for (const auto& n : f.files_now) known = known || n.first == e.lookup.library;
    wchar_t path[32768];
    const DWORD n = known ? 0 : GetModuleFileNameW(reinterpret_cast<HMODULE>(uintptr_t{e.lookup.library}), path, 32768);
    if (n) f.files_now.emplace_back(e.lookup.library, utf8_of_wide(path, n));
  }
  f.present = present_libraries(o);
  f.version_keys = version_keys();
  f.damaged_imports = damaged_imports_of(o);
  std::vector<std::string> files;
  for (const event& e : o.events)
    if ((e.kind == event_kind::load || e.kind == event_kind::probe) && !e.library.file.empty()) files.push_back(e.library.file);
  for (const load_fact& l : f.loads)
    if (!l.located.empty()) files.push_back(l.located);
  f.inventory = take_inventory(f.final_search, files);
}
