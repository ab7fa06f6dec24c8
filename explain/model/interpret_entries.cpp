// The steps of interpret for the selector and the entries: see interpret_steps.h.
#include <windows.h>
#include "binding/binding_layout.h"
#include "binding/runtime_interface.h"
#include "binding/text.h"
#include "binding/version_rule.h"
#include "explain/model/interpret_steps.h"
#include "explain/observe/loader_names.h"
#include "explain/text/encoding.h"

namespace step {

namespace {


// The match is exact, case included, so a path spelled in another case than the recorded one
// counts as not there.
bool present(const context& c, const std::string& file) {
  for (const std::string& p : c.seen.facts.present)
    if (p == file) return true;
  return false;
}

// A library of the other variant that the choice passed by: in a "BIN"
// entry or a folder of the loader's search.
std::string other_variant(const context& c, const first_call& m, char first) {
  // Any letter that does not fold to selector_s yields selector_s here, so the result is one of
  // the two variants even for an unexpected letter.
  const char other = upper_char(first) == selector_s ? selector_m : selector_s;
  // The order of places decides the answer: the "BIN" entries come before the folders of the
  // search, and the first place that holds the file is returned. Empty entries are dropped because
  // back() below is undefined on an empty string.
  std::vector<std::string> places;
  for (const registry_line& l : m.registry)
    for (const bin_entry& e : l.bin)
      if (!e.text.empty()) places.push_back(e.text);
  for (const searched_folder& f : c.seen.facts.final_search) places.push_back(f.path);
  for (const std::string& p : places) {
    const std::string f = (p.back() == '\\' ? p : p + "\\") + rts_base_letters + std::string(1, other) + library_extension;
    if (present(c, f)) return f;
  }
  return std::string();
}

// What chose among the letters asked for, when no library was found loaded.
void narrowing(const context& c, const first_call& m, selector_choice& s) {
  // Reading letters[0] needs at least one letter. choose_selector ensures it by calling this only
  // after its test for empty letters.
  const char first = s.letters[0];
  const event* read = nullptr;
  for (const event& e : c.seen.events)
    if (e.entry == 0 && e.kind == event_kind::value_read && e.registry.name == selector_value &&
        e.registry.status == ERROR_SUCCESS)
      read = &e;
  // The loop above does not stop at a match, so the last successful read is the one kept. Its text
  // ends at the first NUL, or at the end of the data when there is none.
  if (read) s.value_text = utf8_of(read->registry.data.substr(0, read->registry.data.find('\0'))), s.value_key = read->registry.path;
  bool chosen = false;  // one variant was asked for by the module's flags or the registry
  // The flags are tested before the registry value, so a module that fixes its variant reports
  // module_flags even when a "Selector" value was read too. The value's text and key stay filled
  // in either way.
  if (selector_of_flags(c.file.needs.selector_flags)) {
    s.why = selector_reason::module_flags, s.flags = c.file.needs.selector_flags, chosen = true;
  } else if (read && !read->registry.data.empty() && selector_value_chooses(upper_char(read->registry.data[0]))) {
    s.why = selector_reason::registry_value, chosen = true;
  } else {
    s.why = s.letters.size() > 1 ? selector_reason::both_variants : selector_reason::first_tried;
  }
  // This marks a value that was read and not empty but settled nothing. It stays false when the
  // flags made the choice, since chosen is then true.
  s.value_chose_nothing = !s.value_text.empty() && !chosen && read;
  if (chosen && s.letters.size() == 1 && !c.main) s.other_variant = other_variant(c, m, first);
}

}  // namespace

selector_choice choose_selector(const context& c, const first_call& m, const std::string& main_asked) {
  selector_choice s;
  // Letters are gathered in the order of the loads and without duplicates: loads for S, M, S give
  // "SM". narrowing relies on that order, taking the first as the letter tried first and a second
  // one as proof that both variants were asked for.
  for (const candidate& k : m.candidates) {
    const std::string stem = base_name(k.asked);
    if (!k.object_support && stem.size() > rts_selector_index && s.letters.find(stem[rts_selector_index]) == std::string::npos)
      s.letters += stem[rts_selector_index];
  }
  if (!m.probes.empty() && m.probes.back().found) {
    s.why = selector_reason::preloaded;
    for (const probe& p : m.probes) s.probed.push_back(p.name);
  } else if (s.letters.empty()) {
    s.why = selector_reason::nothing_asked;
  } else {
    narrowing(c, m, s);
  }
  // With no accepted library, or a name too short to hold a selector, the letter is 0.
  const std::string stem = base_name(main_asked);
  s.accepted = c.main != 0;
  s.letter = c.main && stem.size() > rts_selector_index ? stem[rts_selector_index] : 0;
  return s;
}

namespace {

// A failed look-up of the entry: the library, and the version the module had for it.
lookup_miss miss_of(const context& c, const first_call& m, const lookup_call& l) {
  std::string version;
  // A preloaded main library is recorded in m.probes and not among the candidates, so its version
  // has to come from m.preloaded_version. Both are filled by read_libraries, which must run before
  // the entries are made.
  for (const candidate& k : m.candidates)
    if (k.handle == l.library && k.version.read) version = version_text_of(k.version);
  if (version.empty() && l.library == c.main && m.preloaded_version.read) version = version_text_of(m.preloaded_version);
  return {l.file, l.library, version, l.error};
}

// A later binding that finds no accepted library runs discovery again:
// probes before any look-up, registry keys, main library files.
bool searches_again(const event& e, bool looked_up) {
  return e.kind == event_kind::key_open || (e.kind == event_kind::load && !object_support_name(e.library.asked)) ||
         (e.kind == event_kind::probe && !looked_up && main_library_name(e.library.asked));
}

}  // namespace

// Replays the events of one entry in order, then lets the state of its stub decide how it was
// bound. It needs c.main and the candidates in place.
entry_line entry_of(const context& c, const first_call& m, size_t e) {
  entry_line line;
  line.name = c.entry_name(static_cast<int>(e));
  uint32_t found_in = 0, last_error = 0;
  bool looked_up = false;
  for (const event& ev : c.seen.events) {
    if (ev.entry != static_cast<int>(e)) continue;
    if (ev.kind == event_kind::lookup && ev.lookup.name == line.name) {
      if (ev.lookup.found)
        found_in = ev.lookup.library, line.file = ev.lookup.file;
      else
        last_error = ev.lookup.error, line.misses.push_back(miss_of(c, m, ev.lookup));
    }
    // The error reported is the one of the last failed look-up of the entry's own name, not that
    // of findp_export, so the block above has to run first.
    if (ev.kind == event_kind::lookup && ev.lookup.name == findp_export && !ev.lookup.found)
      line.why = null_reason::findp_missing, line.null_error = last_error;
    if (ev.kind == event_kind::box && !line.box_seen)
      line.box_seen = true, line.box_text = ev.box.text, line.box_caption = ev.box.caption, line.box_style = ev.box.style;
    if (ev.kind == event_kind::lookup) looked_up = true;
    if (e > 0 && searches_again(ev, looked_up)) line.searched_again = true;
  }
  // An entry with no recorded stub counts as not rewritten. If the binding also stopped, it is
  // not_reached instead: with five entries and two stubs, positions 2 to 4 get that mark.
  const bound_stub b = e < c.seen.stubs.size() ? c.seen.stubs[e] : bound_stub{false, stub_end::not_rewritten};
  if (c.seen.stop.kind != stop_kind::none && e >= c.seen.stubs.size()) {
    line.bound = entry_bound::not_reached;  // the binding stopped at it, or before it
  } else if (b.ended) {
    line.bound = entry_bound::failure;
  } else if (b.end == stub_end::harmless_target) {
    line.bound = found_in == c.main ? entry_bound::main_library : entry_bound::object_support;
  } else if (b.end == stub_end::elsewhere) {
    line.bound = entry_bound::null_entry;
    // A reason already set by the findp_export test is kept. Otherwise a nonzero error means that
    // a look-up failed, and zero that none did, which is taken as a lock timeout.
    if (line.why == null_reason::none)
      line.why = last_error ? null_reason::lookup_failed : null_reason::lock_timeout, line.null_error = last_error;
  }
  return line;
}

}  // namespace step
