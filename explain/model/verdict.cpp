// The verdict: see verdict.h. It reads the model's facts, never a sentence.
#include "explain/model/verdict.h"
#include <string>
#include "binding/binding_layout.h"

namespace {

bool refused(const judged& j) {
  return j.kind == judgement::refused_version || j.kind == judgement::refused_variant || j.kind == judgement::refused;
}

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
  bool product_key = false, product_key_64 = false, bin_read = false;
};

registry_facts read_keys(const first_call& m) {
  registry_facts r;
  for (const registry_line& l : m.registry) {
    if (!l.is_value && l.key == std::string("HKLM\\") + product_key_name) {
      r.product_key = l.status == 0;
      r.product_key_64 = !r.product_key && l.key_words == key_hint::only_in_64bit_view;
    }
    if (l.is_value && l.value == bin_value && l.status == 0) r.bin_read = true;
  }
  return r;
}

fix_advice choose_fix(const first_call& m) {
  fix_advice f;
  f.entry = first_unbound(m);
  int refused_at = -1, unloadable_at = -1;
  bool any_file = false;
  for (size_t i = 0; i < m.candidates.size(); ++i) {
    const candidate& k = m.candidates[i];
    if (k.object_support) continue;
    if (refused_at < 0 && refused(k.outcome)) refused_at = static_cast<int>(i);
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
    for (const candidate& k : m.candidates) f.object_support_found = f.object_support_found || (k.object_support && !k.file.empty());
  } else if (!m.selector.other_variant.empty()) {
    f.kind = fix_kind::other_variant;
  } else if (refused_at >= 0) {
    f.kind = fix_kind::replace_refused, f.candidate = refused_at;
  } else if (unloadable_at >= 0) {
    f.kind = fix_kind::replace_unloadable, f.candidate = unloadable_at;
  } else {
    f.kind = keys.bin_read         ? fix_kind::put_in_bin_folder
             : keys.product_key_64 ? fix_kind::keys_only_in_64bit_view
             : keys.product_key    ? fix_kind::keys_without_bin
             : !any_file           ? fix_kind::install_runtime
                                   : fix_kind::install_library;
  }
  return f;
}

uint8_t still_conditions(const host_applied& h) {
  uint8_t s = 0;
  if (h.preloads.empty()) s |= still_preload;
  if (!h.has_dll_directory) s |= still_dll_directory;
  if (!h.program_folder_is_host) s |= still_host_dir;
  if (!h.cwd_is_host) s |= still_host_cwd;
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
