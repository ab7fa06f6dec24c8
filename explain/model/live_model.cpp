// The live process judged: see live_model.h. It reads the observation's
// facts, and the module's own rules (binding/) where a fact needs one.
#include "explain/model/live_model.h"
#include "binding/binding_layout.h"
#include "binding/version_rule.h"
#include "explain/observe/loader_names.h"

namespace {

// Folds only a to z, so the result doesn't depend on the locale; any other byte has to match
// exactly. "Run.dll" equals "RUN.DLL", while strings of different length fail before any character
// is read.
bool same_text_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

int library_based_at(const live_process& p, uint32_t base) {
  // A base of 0 means no handle: the loop ends before its first test and the answer is -1, so an
  // unset handle never names a library.
  for (size_t i = 0; base && i < p.libraries.size(); ++i)
    if (p.libraries[i].base == base) return static_cast<int>(i);
  return -1;
}

// The library GetModuleHandleA would give for a base name: the loaded one
// whose file is the name with the loader's extension.
int library_named(const live_process& p, const std::string& name) {
  // An empty name is turned away here, since it would otherwise match a file called just the
  // extension.
  for (size_t i = 0; !name.empty() && i < p.libraries.size(); ++i)
    if (same_text_nocase(base_name(p.libraries[i].path), name + library_extension)) return static_cast<int>(i);
  return -1;
}

// The stub's state is settled before its kind, which counts only for a bound stub. The last two
// tests compare with c.main_library and c.object_support, so judge_copy has to fill those before
// it calls this.
live_end end_of(const live_stub& s, const live_copy& c) {
  switch (s.state) {
    case stub_state::unbound: return live_end::not_bound;
    case stub_state::being_rewritten: return live_end::being_rewritten;
    case stub_state::unknown: return live_end::unknown;
    case stub_state::bound: break;
  }
  switch (s.kind) {
    case live_target::null_entry: return live_end::null_entry;
    case live_target::failure_entry: return live_end::failure_entry;
    case live_target::module_itself: return live_end::module_itself;
    case live_target::outside: return live_end::outside;
    case live_target::none: return live_end::unknown;
    case live_target::library_export:
    case live_target::library_code: break;
  }
  // The check for >= 0 matters because -1 means none on both sides: a stub with no library would
  // otherwise equal a copy with no main library and pass as bound to it.
  if (s.library >= 0 && s.library == c.main_library) return live_end::main_library;
  if (s.library >= 0 && s.library == c.object_support) return live_end::object_support;
  return live_end::other_library;
}

// The order of the tests decides. A held lock outranks whatever the other fields say, and a
// nonzero rts_handle outranks version_rejected, so refused implies that the handle is zero.
live_outcome outcome_of(const live_module& m) {
  if (!m.state_read) return live_outcome::not_read;
  const live_state& s = m.state;
  if (s.bind_lock) return live_outcome::under_way;
  if (s.rts_handle) return live_outcome::accepted;
  if (s.version_rejected) return live_outcome::refused;
  // Discovery's first step chooses a selector letter: without one, none has run.
  if (s.rts_base_name.size() == sizeof rts_base_letters - 1) return live_outcome::not_yet;
  return live_outcome::none_found;
}

std::vector<int> entries_ending(const live_copy& c, live_end end) {
  std::vector<int> out;
  for (size_t e = 0; e < c.entries.size(); ++e)
    if (c.entries[e].end == end) out.push_back(static_cast<int>(e));
  return out;
}

// The first matching branch wins, so a failure report with a known cause is answered before
// dropped, half-written or unknown entries. It reads the counts, outcome and refused_ fields of c,
// which must be complete by now. With no match the kind stays none.
live_fix choose_fix(const live_process& p, const live_module& m, const live_copy& c) {
  live_fix f;
  const live_state& s = m.state;
  // A report that was shown counts as a failure even if no stub now leads to the failure entry.
  const bool failed = count_of(c, live_end::failure_entry) || s.report_shown;
  if (failed && c.outcome == live_outcome::refused) {
    f.kind = live_fix_kind::replace_refused;
    f.file = c.refused_file, f.loaded = c.refused_loaded, f.for_variant = c.refused_for_variant;
    f.major = s.found_major, f.minor = s.found_minor;
  } else if (failed && c.outcome == live_outcome::accepted && s.entry_missing) {
    f.kind = live_fix_kind::entry_missing;
    // Accepted only means that the handle is nonzero; if no loaded library has that base,
    // main_library is -1 and the file stays empty.
    f.file = c.main_library >= 0 ? p.libraries[static_cast<size_t>(c.main_library)].path : "";
    f.major = s.found_major, f.minor = s.found_minor;
    f.entries = entries_ending(c, live_end::failure_entry);
    f.object_support = c.object_support;
  } else if (failed && c.outcome == live_outcome::none_found) {
    f.kind = s.found_via_registry ? live_fix_kind::put_in_bin_folder : live_fix_kind::put_in_program_folder;
    f.folder = folder_part(p.program);
    f.key = s.version_key_text;
  } else if (count_of(c, live_end::null_entry)) {
    f.kind = c.main_handle_stale ? live_fix_kind::library_unloaded : live_fix_kind::lock_not_had;
    f.entries = entries_ending(c, live_end::null_entry);
  } else if (count_of(c, live_end::being_rewritten)) {
    f.kind = live_fix_kind::rewrite_stopped;
    f.entries = entries_ending(c, live_end::being_rewritten);
  } else if (count_of(c, live_end::unknown) || count_of(c, live_end::outside)) {
    f.kind = live_fix_kind::unknown_stub;
    // One pass over both ends keeps the indices in table order; two calls of entries_ending would
    // group them by end.
    for (size_t e = 0; e < c.entries.size(); ++e)
      if (c.entries[e].end == live_end::unknown || c.entries[e].end == live_end::outside)
        f.entries.push_back(static_cast<int>(e));
  } else if (count_of(c, live_end::module_itself)) {
    f.kind = live_fix_kind::other_build;
  }
  return f;
}

live_copy judge_copy(const live_process& p, size_t index) {
  const live_module& m = p.modules[index];
  const live_state& s = m.state;
  live_copy c;
  c.module = static_cast<int>(index);
  if (m.state_read) {
    c.main_library = library_based_at(p, s.rts_handle);
    c.main_handle_stale = s.rts_handle && c.main_library < 0;
    c.object_support = library_based_at(p, s.oo_handle);
    // A refused library leaves no handle to look up, so one that was already loaded is found by
    // its base name instead.
    if (s.rts_preloaded) c.preloaded = library_named(p, s.rts_base_name);
  }
  for (const live_stub& st : m.stubs) {
    const live_entry e{st.name, end_of(st, c), st.library, st.export_name, st.in_main_library};
    // The enum value is the index: not_bound is slot 0 and unknown slot 9 of the ten in counts. A
    // new live_end needs a larger array.
    ++c.counts[static_cast<unsigned>(e.end)];
    c.entries.push_back(e);
  }
  c.outcome = outcome_of(m);
  if (c.outcome == live_outcome::refused) {
    // A library found already loaded stays so; one that discovery loaded
    // itself it unloaded again, and kept its file's name.
    c.refused_loaded = s.rts_preloaded && c.preloaded >= 0;
    c.refused_file = c.refused_loaded ? p.libraries[static_cast<size_t>(c.preloaded)].path : s.refused_path;
    const binding_requirements_record& n = m.needs;
    // The version is ruled out as the cause when the rule doesn't read it, or when the found
    // version passes the rule; what remains is the variant.
    c.refused_for_variant = !version_rule_reads_version(n.version_rule) ||
                            version_passes(n.version_rule, s.found_major, s.found_minor, n.required_major,
                                           n.required_minor);
  }
  // The report's box: the one on the thread that claimed it; else one that
  // shows the report's text (the second box, on another thread).
  if (m.state_read && s.report_shown) {
    const auto is_report_text = [&](const live_box& b) {
      return s.report_text_ready && b.answered && b.text == s.report_text;
    };
    // A box_thread of 0 matches no box. The test of c.box in both loop headers stops at the first
    // match and skips the search by text once the thread has given one.
    for (size_t b = 0; b < p.boxes.size() && c.box < 0; ++b)
      if (s.box_thread && p.boxes[b].thread == s.box_thread) c.box = static_cast<int>(b);
    for (size_t b = 0; b < p.boxes.size() && c.box < 0; ++b)
      if (is_report_text(p.boxes[b])) c.box = static_cast<int>(b);
    if (c.box >= 0) c.box_text_is_report = is_report_text(p.boxes[static_cast<size_t>(c.box)]);
  }
  // A shown report fails the copy whatever its entries say; after that, a single entry outside the
  // three accepted ends is enough.
  bool sound = !(m.state_read && s.report_shown);
  for (const live_entry& e : c.entries)
    sound = sound && (e.end == live_end::not_bound || e.end == live_end::main_library || e.end == live_end::object_support);
  c.exit_code = sound ? 0 : 1;
  c.fix = sound ? live_fix{} : choose_fix(p, m, c);
  return c;
}

}  // namespace

// Copies are pushed in module order, so copies[i] judges modules[i], and their indices point into
// the process stored beside them. With no modules the exit code stays 0.
live_model judge_live(const live_process& p) {
  live_model model;
  model.process = p;
  for (size_t i = 0; i < p.modules.size(); ++i) {
    model.copies.push_back(judge_copy(p, i));
    if (model.copies.back().exit_code > model.exit_code) model.exit_code = model.copies.back().exit_code;
  }
  return model;
}

namespace {

// The main library the prediction found first: the one found loaded, else
// the first file a load gave, accepted or not; and where its search found it.
void predicted_first(const first_call& m, live_prediction* p) {
  for (const probe& pr : m.probes)
    if (pr.found) {
      p->predicted_file = pr.file;
      return;
    }
  for (const candidate& k : m.candidates) {
    if (k.object_support || k.file.empty()) continue;
    p->predicted_file = k.file;
    // A repeated folder is passed over, so the role is that of the folder's first place in the
    // search. If none matches, predicted_role_known stays false.
    for (const searched_folder& f : k.searched)
      if (same_text_nocase(f.path, folder_part(k.file)) && !f.repeated) {
        p->predicted_role = f.role, p->predicted_role_known = true;
        break;
      }
    return;
  }
}

bool read_bin(const first_call& m) {
  for (const registry_line& l : m.registry)
    if (l.is_value && l.value == bin_value && l.status == 0) return true;
  return false;
}

}  // namespace

// Returns 0 for an empty list too, so check that copies has an element before indexing with it.
size_t judged_copy(const live_model& m) {
  for (size_t i = 0; i < m.copies.size(); ++i)
    if (m.copies[i].exit_code) return i;
  return 0;
}

void compare_prediction(const live_model& m, live_prediction* p) {
  if (!p->run || p->copy < 0) return;
  const live_copy& c = m.copies[static_cast<size_t>(p->copy)];
  const live_module& module = m.process.modules[static_cast<size_t>(c.module)];
  const live_state& s = module.state;
  // A preloaded library comes first whatever the outcome, since it was there before any search.
  if (c.preloaded >= 0) p->live_file = m.process.libraries[static_cast<size_t>(c.preloaded)].path;
  else if (c.outcome == live_outcome::accepted && c.main_library >= 0)
    p->live_file = m.process.libraries[static_cast<size_t>(c.main_library)].path;
  else if (c.outcome == live_outcome::refused) p->live_file = c.refused_file;
  predicted_first(p->model, p);
  // Before its first discovery, the process has found nothing yet.
  if (c.outcome == live_outcome::not_read || c.outcome == live_outcome::not_yet || c.outcome == live_outcome::under_way) {
    p->agrees = true;
    return;
  }
  // Two empty names agree: neither side found a library. Otherwise whole paths are compared, so
  // the same file name in another folder is a difference.
  p->agrees = same_text_nocase(p->live_file, p->predicted_file);
  if (p->agrees) return;
  // The causes are tried from the most specific down. With no preload and equal registry use, an
  // empty live_file against a predicted path gives search_narrowed.
  if (s.rts_preloaded) p->difference = live_difference::preloaded;
  else if (s.found_via_registry != read_bin(p->model)) p->difference = live_difference::registry;
  else if (!p->live_file.empty()) p->difference = live_difference::search_changed;
  else if (!p->predicted_file.empty()) p->difference = live_difference::search_narrowed;
  else p->difference = live_difference::other;
}
