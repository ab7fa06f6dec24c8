// The verdict: see verdict.h. It reads the model's facts, never a sentence.
#include "explain/model/verdict.h"
#include <string>
#include "binding/binding_layout.h"

namespace {

// Positions follow the bind order, and an entry that was never bound counts as well as a failed or
// null one. The result is -1 when every entry has its target.
int first_unbound(const first_call& m) {
  for (size_t e = 0; e < m.entries.size(); ++e)
    if (m.entries[e].bound != entry_bound::main_library && m.entries[e].bound != entry_bound::object_support)
      return static_cast<int>(e);
  return -1;
}

// What the registry reads say about the product's keys.
struct registry_facts {
  bool product_key = false, product_key_64 = false;
  int default_version_used = -1, default_version_unusable = -1, bin_unusable = -1, bin = -1,
      selector = -1;  // registry lines; -1 none
};

registry_facts read_keys(const first_call& m) {
  registry_facts r;
  for (size_t i = 0; i < m.registry.size(); ++i) {
    const registry_line& l = m.registry[i];
    const int at = static_cast<int>(i);
    if (!l.is_value && l.key == std::string("HKLM\\") + product_key_name) {
      r.product_key = l.status == 0;
      r.product_key_64 = !r.product_key && l.hint_of_key == key_hint::only_in_64bit_view;
    }
    if (!l.is_value) continue;
    if (l.value == bin_value && l.status == 0 && l.fit == text_fit::fits) r.bin = at;
    if (l.value == selector_value && l.status == 0) r.selector = at;
    if (l.hint_of_value == value_hint::default_version_used) r.default_version_used = at;
    if (l.hint_of_value == value_hint::default_version_unusable) r.default_version_unusable = at;
    if (l.hint_of_value == value_hint::bin_unusable) r.bin_unusable = at;
  }
  return r;
}

// Every entry that ends in the failure report although the main library
// was accepted: the entries it lacks.
void missing_entries(const first_call& m, fix_advice& f) {
  // Lists every failed entry, not just the first, so that one piece of advice covers them all.
  for (size_t e = 0; e < m.entries.size(); ++e)
    if (m.entries[e].bound == entry_bound::failure) f.entries.push_back(static_cast<int>(e));
  // The object-support library the module asked for in their stead: loaded from
  // where the main library came from, or found already loaded.
  for (size_t i = 0; i < m.candidates.size(); ++i) {
    const candidate& k = m.candidates[i];
    // A probe that found nothing is passed over, since it only asked whether the library was
    // already loaded. A failed load is kept, because its name is still worth reporting.
    if (!k.object_support || (k.loaded_probe && k.file.empty())) continue;
    // The first candidate is taken for want of a better one, and any later one with a file
    // replaces it. If a load fails at index 2 and another succeeds at index 4, the result is 4
    // with object_support_found true.
    if (f.object_support < 0 || !k.file.empty()) f.object_support = static_cast<int>(i);
    f.object_support_found = f.object_support_found || !k.file.empty();
  }
}

// The first entry of a BIN value that the module skipped as too long.
int too_long_entry(const registry_line& l) {
  // An entry that overflowed the tokenizer's buffer is left out, so only those dropped by the
  // candidate rule alone are returned.
  for (size_t j = 0; j < l.bin.size(); ++j)
    if (l.bin[j].rule == candidate_rule::skipped_too_long && !l.bin[j].overflow) return static_cast<int>(j);
  return -1;
}

// The installed version the module reads (its defined key, or the default
// one), or -1.
int read_version(const first_call& m) {
  for (size_t v = 0; v < m.installed.size(); ++v)
    if (m.installed[v].role != version_role::not_read) return static_cast<int>(v);
  return -1;
}

// An installed version the module does not read whose folders hold a
// library it would take: the first, or -1.
int version_that_would_do(const first_call& m) {
  for (size_t v = 0; v < m.installed.size(); ++v)
    if (m.installed[v].role == version_role::not_read && m.installed[v].taken >= 0) return static_cast<int>(v);
  return -1;
}

// Of the module's "BIN" value: the first entry skipped for its '%' whose
// expansion holds a library the module would take; the first tried entry
// whose folder does not exist; the first whose folder does. -1 none.
int unexpanded_entry(const first_call& m, int version) {
  if (version < 0) return -1;
  const installed_version& v = m.installed[static_cast<size_t>(version)];
  for (size_t e = 0; e < v.entries.size(); ++e)
    if (v.entries[e].expanded)
      for (int f : v.entries[e].files)
        if (f >= 0 && f == v.taken) return static_cast<int>(e);
  return -1;
}
int bin_folder(const first_call& m, int version, bool exists) {
  if (version < 0) return -1;
  const installed_version& v = m.installed[static_cast<size_t>(version)];
  for (size_t e = 0; e < v.entries.size(); ++e)
    if (v.entries[e].rule == candidate_rule::tried && !v.entries[e].text.empty() && v.entries[e].exists == exists)
      return static_cast<int>(e);
  return -1;
}

// The entry of a version's "BIN" whose folder holds the library the module would take there.
int entry_holding(const installed_version& v) {
  for (size_t e = 0; e < v.entries.size(); ++e)
    for (int f : v.entries[e].files)
      if (f == v.taken) return static_cast<int>(e);
  return -1;
}

// Why no library was accepted, when the module found none already loaded.
void nothing_accepted(const first_call& m, const registry_facts& keys, int refused_at, int unloadable_at, bool any_file,
                      fix_advice& f) {
  const int read = read_version(m), would_do = version_that_would_do(m);
  const bool no_version_key = m.keys.product_key && !m.keys.defined_there && !m.keys.default_used;
  if (keys.default_version_unusable >= 0) {
    f.kind = fix_kind::default_version_unusable, f.registry = keys.default_version_unusable;
  } else if (keys.bin_unusable >= 0) {
    f.kind = fix_kind::bin_unusable, f.registry = keys.bin_unusable, f.version = read;
    if (read >= 0) f.bin_entry = entry_holding(m.installed[static_cast<size_t>(read)]);
  } else if (!m.selector.other_variant.empty()) {
    f.kind = fix_kind::other_variant, f.registry = keys.selector;
  } else if (refused_at >= 0 && keys.default_version_used >= 0) {
    // The library of the default installed version is refused: another installed version, or the one required.
    f.candidate = refused_at, f.registry = keys.default_version_used;
    f.kind = would_do >= 0 ? fix_kind::set_default_version : fix_kind::install_version;
    f.version = would_do;
  } else if (refused_at >= 0) {
    f.kind = fix_kind::replace_refused, f.candidate = refused_at;
  } else if (unloadable_at >= 0) {
    const candidate& k = m.candidates[static_cast<size_t>(unloadable_at)];
    f.candidate = unloadable_at, f.file = k.library_file;
    f.kind = k.failure == load_failure::start_up_crashed || k.failure == load_failure::init_failed
                 ? fix_kind::library_will_not_start
             : k.failure == load_failure::is_folder ? fix_kind::library_path_is_folder
             : !k.missing_import.empty()            ? fix_kind::provide_import
                                                    : fix_kind::replace_unloadable;
  } else if (keys.bin >= 0 && unexpanded_entry(m, read) >= 0) {
    f.kind = fix_kind::bin_entry_unexpanded, f.registry = keys.bin, f.version = read;
    f.bin_entry = unexpanded_entry(m, read);
  } else if (keys.bin >= 0 && too_long_entry(m.registry[static_cast<size_t>(keys.bin)]) >= 0) {
    f.kind = fix_kind::bin_entry_too_long, f.registry = keys.bin;
    f.bin_entry = too_long_entry(m.registry[static_cast<size_t>(keys.bin)]);
  } else if (keys.bin >= 0 && bin_folder(m, read, false) >= 0) {
    f.kind = fix_kind::bin_folder_missing, f.registry = keys.bin, f.version = read;
    f.bin_entry = bin_folder(m, read, false);
  } else if (keys.bin >= 0) {
    f.kind = fix_kind::put_in_bin_folder, f.registry = keys.bin, f.version = read;
    f.bin_entry = bin_folder(m, read, true);
  } else if (no_version_key && m.keys.reads_default && would_do >= 0) {
    // No version key: the one "DefaultVersion" names is not there (or no such value), and another would do.
    f.kind = fix_kind::set_default_version, f.version = would_do, f.registry = m.keys.default_value;
  } else {
    f.kind = keys.product_key_64 ? fix_kind::keys_only_in_64bit_view
             : keys.product_key  ? fix_kind::keys_without_bin
             : !any_file         ? fix_kind::install_runtime
                                 : fix_kind::install_library;
  }
}

// A library file that is there and does not load: its start-up fails, a
// library it imports is not found, or its image is not one for this process.
bool will_not_load(const candidate& k) {
  if (!k.file.empty() || k.located.empty()) return false;
  return (k.failure == load_failure::not_found && k.why == not_found_reason::imports_missing) ||
         k.failure == load_failure::bad_image || k.failure == load_failure::import_missing ||
         k.failure == load_failure::start_up_crashed || k.failure == load_failure::init_failed ||
         k.failure == load_failure::is_folder;
}

// A damaged import of the accepted library, or -1.
int damaged_import_of_library(const first_call& m) {
  for (size_t i = 0; i < m.damaged_imports.size(); ++i)
    if (!m.library.empty() && _stricmp(m.damaged_imports[i].file.c_str(), m.library.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

bool module_unloadable(const first_call& m) {
  for (const module_import& i : m.module_imports)
    if (i.reach == import_reach::out_of_reach) return true;
  return false;
}

// The library file of a candidate's load, or of the accepted library.
int file_of(const first_call& m, const std::string& path) {
  for (size_t i = 0; i < m.library_files.size(); ++i)
    if (_stricmp(m.library_files[i].facts.path.c_str(), path.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

fix_advice choose_fix(const first_call& m, blocker blocked) {
  fix_advice f;
  f.entry = first_unbound(m);
  int refused_at = -1, unloadable_at = -1;
  bool any_file = false;
  for (size_t i = 0; i < m.candidates.size(); ++i) {
    const candidate& k = m.candidates[i];
    if (k.object_support) continue;
    if (refused_at < 0 && refused(k.outcome.kind)) refused_at = static_cast<int>(i);
    if (unloadable_at < 0 && will_not_load(k)) unloadable_at = static_cast<int>(i);
    any_file = any_file || !k.file.empty();
  }
  const registry_facts keys = read_keys(m);
  if (blocked == blocker::module_unloadable) {
    f.kind = fix_kind::module_imports_out_of_reach;
  } else if (blocked == blocker::binding_stops) {
    f.kind = fix_kind::library_will_not_start, f.candidate = m.stop_candidate;
    if (f.candidate >= 0) f.file = m.candidates[static_cast<size_t>(f.candidate)].library_file;
  } else if (f.entry >= 0 && m.entries[static_cast<size_t>(f.entry)].bound == entry_bound::not_bound) {
    f.kind = fix_kind::stub_left_unbound;
  } else if (f.entry >= 0 && m.entries[static_cast<size_t>(f.entry)].bound == entry_bound::null_entry) {
    f.kind = fix_kind::dropped_entry;
  } else if (!m.probes.empty() && m.probes.back().found && m.library.empty()) {
    f.kind = fix_kind::preloaded_refused;
  } else if (f.entry >= 0 && !m.library.empty()) {
    f.kind = fix_kind::entry_missing, f.file = file_of(m, m.library);
    missing_entries(m, f);
  } else if (f.entry >= 0) {
    nothing_accepted(m, keys, refused_at, unloadable_at, any_file, f);
  } else if (blocked == blocker::windows_refuses) {
    f.kind = fix_kind::library_imports_missing_entry, f.file = file_of(m, m.library);
  } else {
    f.kind = fix_kind::detach_hangs, f.file = file_of(m, m.library);
  }
  f.ways = ways_of(f, m);
  return f;
}

// Each bit is set when the host left that condition out, and still_call is set in every case. A
// host that gives only a PATH gets all the bits except still_path.
uint8_t still_conditions(const host_applied& h) {
  uint8_t s = still_call;
  if (h.preloads.empty()) s |= still_preload;
  if (!h.has_dll_directory) s |= still_dll_directory;
  if (!h.program_folder_is_host) s |= still_host_dir;
  if (!h.cwd_is_host) s |= still_host_cwd;
  if (!h.has_path) s |= still_path;
  if (!h.has_default_directories && h.added_directories.empty()) s |= still_default_directories;
  return s;
}

}  // namespace

verdict judge(const first_call& m) {
  verdict v = {0, static_cast<unsigned>(m.entries.size()), 0, 0, -1, {}, 0};
  for (size_t e = 0; e < m.entries.size(); ++e) {
    const entry_line& l = m.entries[e];
    if (l.bound == entry_bound::failure) ++v.failures;
    if (l.bound == entry_bound::null_entry || l.bound == entry_bound::not_bound) ++v.nulls;
    if (l.bound == entry_bound::not_reached) ++v.not_reached;
    // The process ends at the first failure that shows its box; one box per process.
    if (l.bound == entry_bound::failure && l.box_seen && v.box_entry < 0) v.box_entry = static_cast<int>(e);
  }
  v.blocked = module_unloadable(m)                   ? blocker::module_unloadable
              : m.stop.kind != stop_kind::none       ? blocker::binding_stops
              : damaged_import_of_library(m) >= 0    ? blocker::windows_refuses
              : m.end_hung                           ? blocker::end_hangs
                                                     : blocker::none;
  if (!v.failures && !v.nulls && v.blocked == blocker::none) {
    v.still = still_conditions(m.host);
  } else {
    v.exit_code = 1;
    v.fix = choose_fix(m, v.blocked);
  }
  return v;
}

// e must be a valid entry position. When no box was seen, box_entry is -1 and every failed entry
// answers true.
bool ends_without_box(const verdict& v, const first_call& m, size_t e) {
  return m.entries[e].bound == entry_bound::failure && static_cast<int>(e) != v.box_entry;
}
