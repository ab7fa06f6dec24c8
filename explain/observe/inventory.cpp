// The inventory: see inventory.h.
#include "explain/observe/inventory.h"
#include <windows.h>
#include "binding/binding_layout.h"
#include "binding/search_list.h"
#include "explain/host/paths.h"
#include "explain/observe/child.h"
#include "explain/observe/library_file.h"
#include "explain/text/encoding.h"

namespace {

// A value read as the module reads it: into room bytes; a value that does
// not fit is also read whole, into *whole.
registry_call read_value(HKEY key, const std::string& path, const char* name, DWORD room, std::string* whole = nullptr) {
  // With ERROR_MORE_DATA the record keeps an empty data, while length holds the size the value
  // needs. The caller tells a value that does not fit from a missing one by the status.
  registry_call c{name, path, ERROR_FILE_NOT_FOUND, 0, 0, room, ""};
  std::string data(room, '\0');
  DWORD type = 0, length = room;
  c.status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &length);
  c.type = type, c.length = length;
  if (c.status == ERROR_SUCCESS) c.data = data.substr(0, length < room ? length : room);
  // The first call has put the needed size into length, so the second buffer is made from it. A
  // value of 1 MiB or more is not read whole, and one that changed so that the second read fails
  // leaves *whole as it was.
  if (c.status == ERROR_MORE_DATA && whole && length < (1u << 20)) {
    std::string all(length, '\0');
    DWORD size = length;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&all[0]), &size) == ERROR_SUCCESS)
      *whole = all.substr(0, size);
  }
  return c;
}

std::vector<std::string> subkeys(HKEY key) {
  std::vector<std::string> out;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // The call overwrites size with the length of the name it found, so it must be reset for each
    // key, or a short name would leave too little room for the next.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, size);
  }
  return out;
}

installed_runtime_key runtime_key(HKEY cobol, const std::string& cobol_path, const std::string& name) {
  installed_runtime_key k;
  k.name = utf8_of(name);
  HKEY runtime = nullptr, install = nullptr;
  // The path for the record takes the UTF-8 name, but the key is opened below with the ANSI bytes
  // as they were enumerated. An empty name stands for the "COBOL" key itself, opened a second
  // time, so its handle is closed here apart from the caller's.
  const std::string runtime_path = cobol_path + (name.empty() ? "" : "\\" + k.name);
  if (RegOpenKeyExA(cobol, name.c_str(), 0, KEY_QUERY_VALUE, &runtime) != ERROR_SUCCESS) return k;
  k.install_status = RegOpenKeyExA(runtime, install_key_name, 0, KEY_QUERY_VALUE, &install);
  if (k.install_status == ERROR_SUCCESS) {
    k.bin = read_value(install, runtime_path + "\\" + install_key_name, bin_value, text_path_size, &k.whole);
    RegCloseKey(install);
  }
  RegCloseKey(runtime);
  return k;
}

installed_version_facts version_facts(HKEY product, const std::string& name) {
  installed_version_facts v;
  v.name = utf8_of(name);
  const std::string path = std::string("HKLM\\") + product_key_name + "\\" + v.name + "\\" + cobol_key_name;
  HKEY version = nullptr, cobol = nullptr;
  // Filled in before a key is opened, so that a version whose keys cannot be opened still shows
  // both values as not found, with their path and buffer size.
  v.selector = {selector_value, path, ERROR_FILE_NOT_FOUND, 0, 0, text_version_size, ""};
  v.version = {version_value, path, ERROR_FILE_NOT_FOUND, 0, 0, text_version_size, ""};
  if (RegOpenKeyExA(product, name.c_str(), 0, KEY_QUERY_VALUE, &version) != ERROR_SUCCESS) return v;
  v.cobol_status = RegOpenKeyExA(version, cobol_key_name, 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &cobol);
  if (v.cobol_status == ERROR_SUCCESS) {
    v.selector = read_value(cobol, path, selector_value, text_version_size);
    v.version = read_value(cobol, path, version_value, text_version_size);
    v.runtime_keys.push_back(runtime_key(cobol, path, ""));
    for (const std::string& k : subkeys(cobol)) v.runtime_keys.push_back(runtime_key(cobol, path, k));
    RegCloseKey(cobol);
  }
  RegCloseKey(version);
  return v;
}

// The entry with its environment variables replaced, or "" when that fails or changes nothing, as
// with a variable that is not set.
std::string expanded(const std::string& entry) {
  const std::wstring w = wide_of(entry);
  const DWORD n = ExpandEnvironmentStringsW(w.c_str(), nullptr, 0);
  if (!n || n > 32768) return "";
  std::wstring out(n, L'\0');
  const DWORD got = ExpandEnvironmentStringsW(w.c_str(), &out[0], n);
  // Both counts include the final NUL. With LIB set to C:\rt, "%LIB%\run" becomes the 9 characters
  // of C:\rt\run, so n and got are 10 and 9 are kept. If the text outgrew n between the calls, got
  // exceeds n and the result is "".
  const std::string e = utf8_of_wide(out.c_str(), got && got <= n ? got - 1 : 0);
  return e == entry ? std::string() : e;
}

// Folders in the order they were first named, each once however its text is repeated. One that
// does not exist is kept too, with exists false and no files.
struct folder_list {
  std::vector<folder_facts> folders;
  void add(const std::string& named) {
    const std::string path = without_final_slash(named);
    if (path.empty()) return;
    for (const folder_facts& f : folders)
      if (same_path_text(f.path, path)) return;
    child_step();
    folder_facts f;
    f.path = path;
    f.exists = is_folder(path);
    if (f.exists)
      for (const char* base : {rts_base_letters, oo_base_letters})
        for (char letter : {'S', 'M'}) {
          const std::string file = path + "\\" + base + std::string(1, letter) + library_extension;
          // A folder bearing a library's name is recorded as well, since read_library_file marks
          // it as one.
          if (is_file(file) || is_folder(file)) f.files.push_back(read_library_file(file));
        }
    folders.push_back(f);
  }
};

}  // namespace

std::vector<std::string> search_list_entries(const std::string& list_bytes) {
  // Registry data need not end in a NUL: without one, find gives npos and the whole text is taken.
  // The copy must outlive the loop, because cursor points into it.
  const std::string list = list_bytes.substr(0, list_bytes.find('\0'));
  std::vector<std::string> out;
  const char* cursor = list.c_str();
  uint32_t state = 0;
  char entry[search_entry_limit + 1];
  // The state is tested before the entry is kept, so what the call that sets SEARCH_DONE leaves in
  // the buffer is dropped.
  for (next_search_entry(&cursor, entry, search_entry_limit, &state); !(state & SEARCH_DONE);
       next_search_entry(&cursor, entry, search_entry_limit, &state))
    out.push_back(entry);
  return out;
}

inventory_facts take_inventory(const search_snapshot& search, const std::vector<std::string>& more) {
  inventory_facts inv;
  folder_list list;
  HKEY product = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, product_key_name, 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &product) ==
      ERROR_SUCCESS) {
    inv.product_key = true;
    for (const std::string& name : subkeys(product)) inv.versions.push_back(version_facts(product, name));
    RegCloseKey(product);
  }
  for (const installed_version_facts& v : inv.versions)
    for (const installed_runtime_key& k : v.runtime_keys) {
      // A "BIN" value too long for the module's buffer has a failing status but may have been read
      // whole, and its folders then still count.
      if (k.bin.status != ERROR_SUCCESS && k.whole.empty()) continue;
      for (const std::string& ansi : search_list_entries(k.whole.empty() ? k.bin.data : k.whole)) {
        const std::string entry = utf8_of(ansi);
        if (entry.empty()) continue;
        if (entry[0] != '%') {
          list.add(entry);
          continue;
        }
        const std::string e = expanded(entry);
        // The pair is kept even when the expansion is "", but only an expanded text is added as a
        // folder. A '%' further into an entry gets no expansion.
        inv.expansions.push_back({entry, e});
        if (!e.empty()) list.add(e);
      }
    }
  // These come after the registry's folders, so a folder already named there keeps its earlier
  // place.
  for (const searched_folder& f : search) list.add(f.path);
  for (const std::string& file : more) list.add(folder_of(file));
  inv.folders = std::move(list.folders);
  return inv;
}
