// The verdict: see verdict.h. It reads the model's facts, never a sentence.
#include "explain/model/verdict.h"
#include <string>
#include "binding/binding_layout.h"

namespace {

// A library file that is there and that the loader would not load.
bool unloadable(const candidate& k) {
  if (!k.file.empty() || k.located.empty()) return false;
  return (k.failure == load_failure::not_found && k.why == not_found_reason::imports_missing) ||
         k.failure == load_failure::bad_image || k.failure == load_failure::import_missing;
}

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
  for (size_t e = 0; e < m.entries.size(); ++e)
    if (m.entries[e].bound == entry_bound::failure) f.entries.push_back(static_cast<int>(e));
  // The object-support library the module asked for in their stead: loaded from
  // where the main library came from, or found already loaded.
  for (size_t i = 0; i < m.candidates.size(); ++i) {
    const candidate& k = m.candidates[i];
    if (!k.object_support || (k.loaded_probe && k.file.empty())) continue;
    if (f.object_support < 0 || !k.file.empty()) f.object_support = static_cast<int>(i);
    f.object_support_found = f.object_support_found || !k.file.empty();
  }
}

// The first entry of a BIN value that the module skipped as too long.
int too_long_entry(const registry_line& l) {
  for (size_t j = 0; j < l.bin.size(); ++j)
    if (l.bin[j].rule == candidate_rule::skipped_too_long && !l.bin[j].overflow) return static_cast<int>(j);
  return -1;
}

// Why no library was accepted, when the module found none already loaded.
void nothing_accepted(const first_call& m, const registry_facts& keys, int refused_at, int unloadable_at, bool any_file,
                      fix_advice& f) {
  if (keys.default_version_unusable >= 0) {
    f.kind = fix_kind::default_version_unusable, f.registry = keys.default_version_unusable;
  } else if (keys.bin_unusable >= 0) {
    f.kind = fix_kind::bin_unusable, f.registry = keys.bin_unusable;
  } else if (!m.selector.other_variant.empty()) {
    f.kind = fix_kind::other_variant, f.registry = keys.selector;
  } else if (refused_at >= 0) {
    f.kind = keys.default_version_used >= 0 ? fix_kind::install_version : fix_kind::replace_refused;
    f.candidate = refused_at;
    if (f.kind == fix_kind::install_version) f.registry = keys.default_version_used;
  } else if (unloadable_at >= 0) {
    const bool named = !m.candidates[static_cast<size_t>(unloadable_at)].missing_import.empty();
    f.kind = named ? fix_kind::provide_import : fix_kind::replace_unloadable, f.candidate = unloadable_at;
  } else if (keys.bin >= 0 && too_long_entry(m.registry[static_cast<size_t>(keys.bin)]) >= 0) {
    f.kind = fix_kind::bin_entry_too_long, f.registry = keys.bin;
    f.bin_entry = too_long_entry(m.registry[static_cast<size_t>(keys.bin)]);
  } else {
    f.kind = keys.bin >= 0         ? fix_kind::put_in_bin_folder
             : keys.product_key_64 ? fix_kind::keys_only_in_64bit_view
             : keys.product_key    ? fix_kind::keys_without_bin
             : !any_file           ? fix_kind::install_runtime
                                   : fix_kind::install_library;
  }
}

fix_advice choose_fix(const first_call& m) {
  fix_advice f;
  f.entry = first_unbound(m);
  int refused_at = -1, unloadable_at = -1;
  bool any_file = false;
  for (size_t i = 0; i < m.candidates.size(); ++i) {
    const candidate& k = m.candidates[i];
    if (k.object_support) continue;
    if (refused_at < 0 && refused(k.outcome.kind)) refused_at = static_cast<int>(i);
    if (unloadable_at < 0 && unloadable(k)) unloadable_at = static_cast<int>(i);
    any_file = any_file || !k.file.empty();
  }
  const registry_facts keys = read_keys(m);
  if (f.entry >= 0 && m.entries[static_cast<size_t>(f.entry)].bound == entry_bound::null_entry) {
    f.kind = fix_kind::dropped_entry;
  } else if (!m.probes.empty() && m.probes.back().found && m.library.empty()) {
    f.kind = fix_kind::preloaded_refused;
  } else if (f.entry >= 0 && !m.library.empty()) {
    f.kind = fix_kind::entry_missing;
    missing_entries(m, f);
  } else {
    nothing_accepted(m, keys, refused_at, unloadable_at, any_file, f);
  }
  return f;
}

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
    // The process ends at the first failure that shows its box; one box per process.
    if (l.bound == entry_bound::failure && l.box_seen && v.box_entry < 0) v.box_entry = static_cast<int>(e);
  }
  if (!v.failures && !v.nulls) {
    v.still = still_conditions(m.host);
  } else {
    v.exit_code = 1;
    v.fix = choose_fix(m);
  }
  return v;
}

bool ends_without_box(const verdict& v, const first_call& m, size_t e) {
  return m.entries[e].bound == entry_bound::failure && static_cast<int>(e) != v.box_entry;
}
