// owrtsglu: run-time library discovery. Looks for a main run-time library
// already in the process, then in the install directories that the product's
// registry keys name, then on the loader's standard search path; every
// library found must pass check_runtime_version. Runs under bind_lock; each
// call into the loader is marked for the lock's waiters (loader_call).
//
// Registry values are taken as text whatever their type. A value whose whole
// text is used is read into a scratch buffer and copied only when it fits
// with its terminator: a value that does not fit counts as not read and
// leaves the text it would replace. Of "Selector" only the first byte is
// used, so any value of 1 to 20 bytes counts as read.
#include "binding/binder.h"
#include "binding/binding_requirements.h"
#include "binding/binding_state.h"
#include "binding/candidate_directory.h"
#include "binding/registry_text.h"
#include "binding/search_list.h"
#include "binding/text.h"
#include "binding/version_text.h"
#include <cstring>

namespace {

constexpr uint32_t entry_limit = search_entry_limit;

HKEY open_key(HKEY parent, const char* name) {
  HKEY key = nullptr;
  if (!parent || RegOpenKeyExA(parent, name, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// Reads a value as text into dest (size bytes). True when it was read and
// fits with its terminator; dest is written only then.
bool read_text(HKEY key, const char* value, char* dest, DWORD size) {
  char scratch[text_path_size];
  DWORD length = size;
  if (RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(scratch), &length) !=
          ERROR_SUCCESS ||
      registry_text_fit(scratch, length, size) != text_fit::fits)
    return false;
  if (!memchr(scratch, 0, length)) scratch[length] = 0;
  memcpy(dest, scratch, strlen(scratch) + 1);
  return true;
}

// Reads the first byte of a value of 1 to text_version_size bytes, with or
// without a terminator, into *first. False when the value is missing, empty
// or longer.
bool read_first_byte(HKEY key, const char* value, char* first) {
  char buffer[text_version_size];
  DWORD length = sizeof buffer;
  if (RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &length) !=
          ERROR_SUCCESS ||
      length == 0)
    return false;
  *first = buffer[0];
  return true;
}

void format_required_version(char* dest) {
  format_version_text(dest, text_version_size, binding_requirements.required_major,
                      binding_requirements.required_minor);
}

// One pass of load_runtime_library with the selector already in base_name.
HMODULE load_pass(const char* search_list, char* base_name) {
  HMODULE library = nullptr;
  if (search_list) {
    const char* cursor = search_list;
    uint32_t state = 0;
    char entry[entry_limit + 1];
    char file[text_path_size];
    for (next_search_entry(&cursor, entry, entry_limit, &state); !(state & SEARCH_DONE);
         next_search_entry(&cursor, entry, entry_limit, &state)) {
      // WEXO<s>.DLL behind the directory in rts_path takes less than ZUMRIL<s>.DLL.
      if (candidate_directory(entry, file, sizeof file) != candidate_rule::tried) continue;
      const size_t length = strlen(file);
      memcpy(rts_path, file, length + 1);
      memcpy(file + length, base_name, rts_selector_index + 1);
      memcpy(file + length + rts_selector_index + 1, library_extension, sizeof library_extension);
      library = loader_call([&] { return LoadLibraryA(file); });
      if (library) break;
    }
  }
  if (!library) {
    rts_path[0] = 0;
    library = loader_call([&] { return LoadLibraryA(base_name); });
    if (!library) return nullptr;
  }
  if (!check_runtime_version(base_name, library)) {
    // Once unloaded, the library's file is nowhere in the process: kept for
    // whoever reads the state of a process whose box names its version.
    if (!loader_call([&] { return GetModuleFileNameA(library, refused_path, sizeof refused_path); }))
      refused_path[0] = 0;
    refused_path[sizeof refused_path - 1] = 0;  // a cut name is not terminated
    loader_call([&] { return FreeLibrary(library); });
    return nullptr;
  }
  const size_t at = strlen(rts_path);
  memcpy(rts_path + at, oo_base_letters, oo_selector_index);
  rts_path[at + oo_selector_index] = base_name[rts_selector_index];
  memcpy(rts_path + at + oo_selector_index + 1, library_extension, sizeof library_extension);
  return library;
}

}  // namespace

extern "C" {

HMODULE load_runtime_library(const char* search_list, char* base_name) {
  // The walk rewrites rts_path, which may hold the list itself.
  char list[text_path_size];
  if (search_list) {
    strncpy(list, search_list, sizeof list - 1);
    list[sizeof list - 1] = 0;
  }
  bool second_pass_allowed = false;
  if (!base_name[rts_selector_index]) {
    base_name[rts_selector_index] = selector_s;
    second_pass_allowed = true;
  }
  for (;;) {
    base_name[rts_selector_index + 1] = 0;
    if (HMODULE library = load_pass(search_list ? list : nullptr, base_name)) return library;
    if (!second_pass_allowed) return nullptr;
    second_pass_allowed = false;
    base_name[rts_selector_index] = selector_m;
  }
}

void discover_runtime() {
  rts_path[0] = 0;
  version_value_text[0] = 0;

  for (const char* letter = selector_probe_order; *letter; ++letter) {
    rts_base_name[rts_selector_index] = *letter;
    if (HMODULE loaded = loader_call([] { return GetModuleHandleA(rts_base_name); })) {
      rts_preloaded = 1;
      rts_handle = check_runtime_version(rts_base_name, loaded);
      return;
    }
  }

  const binding_requirements_record& req = binding_requirements;
  char& selector = rts_base_name[rts_selector_index];
  selector = selector_of_flags(req.selector_flags);
  if (version_rule_reads_version(req.version_rule)) format_required_version(version_value_text);

  HKEY product = open_key(HKEY_LOCAL_MACHINE, product_key_name);
  HKEY version = nullptr, cobol = nullptr, runtime_version = nullptr, install = nullptr;
  const char* search_list = nullptr;
  if (product) {
    format_required_version(version_key_text);
    version = open_key(product, version_key_text);
    if (!version && !(req.version_rule & RULE_NO_DEFAULT) &&
        read_text(product, default_version_value, version_key_text, text_version_size)) {
      version = open_key(product, version_key_text);
      if (version) used_default_version = 1;
    }
    cobol = open_key(version, cobol_key_name);
  }
  if (cobol) {
    char letter;
    if (!selector && read_first_byte(cobol, selector_value, &letter) && selector_value_chooses(upper_char(letter)))
      selector = letter;
    if (read_text(cobol, version_value, version_value_text, text_version_size) || version_value_text[0])
      runtime_version = open_key(cobol, version_value_text);
    install = open_key(runtime_version, install_key_name);
  }
  if (install) {
    if (read_text(install, bin_value, rts_path, text_path_size)) {
      found_via_registry = 1;
      search_list = rts_path;
    }
  } else {
    rts_path[0] = 0;
  }
  HMODULE accepted = load_runtime_library(search_list, rts_base_name);

  const HKEY opened[] = {install, runtime_version, cobol, version, product};
  for (HKEY key : opened)
    if (key) RegCloseKey(key);
  rts_handle = accepted;
}

}  // extern "C"
