// Facts about files, in the child: see file_facts.h.
#include "explain/observe/file_facts.h"
#include <windows.h>
#include "binding/binding_layout.h"
#include "binding/search_list.h"
#include "binding/version_rule.h"
#include "explain/host/paths.h"
#include "explain/observe/loader_names.h"
#include "explain/observe/file_version.h"
#include "explain/observe/search.h"
#include "explain/text/encoding.h"
#include "peimage/pe_view.h"

namespace {

}  // namespace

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

// Where the named file is, as the loader would look: the first folder of
// its search that holds it, or the path itself.
std::string locate(const std::string& asked, const search_snapshot& search) {
  const std::string name = with_extension(asked);
  if (!searched_name(name)) return is_file(name) ? name : std::string();
  for (const searched_folder& f : search)
    if (is_file(f.path + "\\" + name)) return f.path + "\\" + name;
  return std::string();
}

// The first library the file imports that the loader would not find: not
// loaded in the process and in none of the folders of the load's search,
// along which the loader looks for a library's imports too. "" when each
// is there (then one of them cannot be loaded in turn).
std::string missing_import_of(const std::string& file, const search_snapshot& search) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file_checked(wide_of(file), &bytes, &why)) return std::string();
  const pe_file pe(bytes);
  if (!pe.ok()) return std::string();
  for (const std::string& ansi : pe.import_dlls()) {
    const std::string dll = utf8_of(ansi);
    if (GetModuleHandleW(wide_of(dll).c_str())) continue;
    bool found = false;
    for (const searched_folder& f : search) found = found || is_file(f.path + "\\" + dll);
    if (!found) return dll;
  }
  return std::string();
}

load_fact failed_load(const observation& o, uint32_t i) {
  const library_call& l = o.events[i].library;
  const bool known = l.search >= 0 && static_cast<size_t>(l.search) < o.searches.size();
  const search_snapshot search = known ? o.searches[static_cast<size_t>(l.search)] : search_snapshot{};
  load_fact f{i, locate(l.asked, search), is_folder(folder_part(l.asked)), image_kind::dll, 0, "", ""};
  if (!f.located.empty() && l.error == ERROR_BAD_EXE_FORMAT) f.image = image_of(f.located, &f.machine, &f.why);
  if (!f.located.empty() && l.error == ERROR_MOD_NOT_FOUND) f.missing_import = missing_import_of(f.located, search);
  return f;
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
    const std::string list = e.registry.data.substr(0, e.registry.data.find('\0'));
    const char* cursor = list.c_str();
    uint32_t state = 0;
    char entry[search_entry_limit + 1];
    for (next_search_entry(&cursor, entry, search_entry_limit, &state); !(state & SEARCH_DONE);
         next_search_entry(&cursor, entry, search_entry_limit, &state))
      if (entry[0]) places.push_back(utf8_of(entry));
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
  std::vector<uint8_t> bytes;
  if (!read_file_checked(wide_of(path), &bytes, why)) return image_kind::unreadable;
  const pe_file pe(bytes);
  if (!pe.headers_ok()) return image_kind::not_pe;
  const pe::file_header& fh = pe.file_header();
  *machine = fh.machine;
  if (fh.machine == pe::machine_amd64 || fh.machine == pe::machine_arm64 || pe.optional_header().magic == pe::pe32_plus_magic)
    return image_kind::wide;
  if (fh.machine != pe::machine_i386) return image_kind::other_machine;
  if (!(fh.characteristics & pe::file_dll)) return image_kind::program;
  return image_kind::dll;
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

void take_file_facts(observation& o, const std::string& dll) {
  file_facts& f = o.facts;
  f.wow64 = running_wow64();
  f.windows = windows_now();
  f.dll_directory_exists = o.host.has_dll_directory && is_folder(o.host.dll_directory);
  f.module_version = file_version(dll, &f.module_version_damaged);
  f.final_search = loader_search(o.host.added_directories);
  for (uint32_t i = 0; i < o.events.size(); ++i) {
    const event& e = o.events[i];
    if (e.kind == event_kind::load && !e.library.handle) f.loads.push_back(failed_load(o, i));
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
}
