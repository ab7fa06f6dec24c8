// The steps of interpret: see interpret_steps.h.
#include "explain/model/interpret_steps.h"
#include <windows.h>
#include <cstring>
#include "binding/binding_layout.h"
#include "explain/observe/loader_names.h"
#include "binding/runtime_interface.h"
#include "binding/search_list.h"
#include "binding/text.h"
#include "binding/version_rule.h"
#include "explain/text/quote.h"

namespace step {

namespace {

// Compared as the module compares letters: through CharUpperA.
bool starts_with_nocase(const std::string& text, const char* prefix) {
  // Just the text is folded, so the prefix has to be given in upper case. A text shorter than the
  // prefix fails at the size test, before text[i] is read.
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= text.size() || upper_char(text[i]) != prefix[i]) return false;
  return true;
}

bool same_nocase(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

// The folders the loader searched for a bare or relative name: all of its
// search, or those up to the one that held the file.
search_snapshot searched_for(const std::string& asked, const std::string& file, const search_snapshot& folders) {
  // The result stays empty for a name the loader does not search for. Otherwise each folder is
  // added before the test, so the one that held the file is included: with folders A, B and C and
  // the file in B, the result is A and B. An empty file, as after a failed load, matches no folder
  // and keeps them all.
  search_snapshot out;
  if (!searched_name(with_extension(asked))) return out;
  const std::string name = with_extension(asked);
  for (const searched_folder& f : folders) {
    out.push_back(f);
    if (!file.empty() && same_nocase(f.path + "\\" + name, file)) break;
  }
  return out;
}

bool freed_after(const context& c, size_t i, uint32_t h) {
  // The scan covers the unbroken run of events of the same entry after event i. An unload made
  // while another entry was being bound is not seen.
  const std::vector<event>& events = c.seen.events;
  for (size_t j = i + 1; j < events.size() && events[j].entry == events[i].entry; ++j)
    if (events[j].kind == event_kind::unload && events[j].library.handle == h) return true;
  return false;
}

// Why the load of event i failed, from its error and the facts taken after binding.
void failure_of(const context& c, size_t i, candidate& k, const search_snapshot& search) {
  // There may be no fact for this event, so f is tested before each use below.
  const load_fact* f = c.load_fact_of(i);
  k.located = f ? f->located : std::string();
  if (f && !k.located.empty() && k.error == ERROR_MOD_NOT_FOUND && !f->missing_import.empty()) {
    // The loader looks for the libraries a library imports along the search of its load.
    k.missing_import = f->missing_import;
    k.missing_via = f->missing_via;
    k.import_beside = f->import_beside;
    k.import_searched = search;
  }
  switch (k.error) {
    case ERROR_MOD_NOT_FOUND:
      k.failure = load_failure::not_found;
      k.folder = folder_part(k.asked);
      k.leaf = base_name(with_extension(k.asked));
      // The order of these tests matters. A file that was located but still gave this error lacks
      // an import, whatever its name looks like; after that, a searched name was in no folder, and
      // just a name with its own path is judged by its folder. Without a fact the folder counts as
      // missing.
      k.why = !k.located.empty()                     ? not_found_reason::imports_missing
              : searched_name(with_extension(k.asked)) ? not_found_reason::in_no_folder
              : !(f && f->folder_exists)               ? not_found_reason::folder_missing
                                                       : not_found_reason::folder_lacks_file;
      break;
    case ERROR_BAD_EXE_FORMAT:
      k.failure = load_failure::bad_image;
      if (f) k.image = f->image, k.machine = f->machine, k.unreadable_why = f->why;
      break;
    case ERROR_PROC_NOT_FOUND: k.failure = load_failure::import_missing; break;
    case ERROR_ACCESS_DENIED:
      // Windows gives the same error for a folder that bears the library's name as for a file it
      // may not open, so the fact taken after binding tells them apart.
      k.failure = f && f->located_is_folder ? load_failure::is_folder : load_failure::access_denied;
      break;
    case ERROR_DLL_INIT_FAILED: k.failure = load_failure::init_failed; break;
    case ERROR_NOACCESS: k.failure = load_failure::start_up_crashed; break;
    default: k.failure = load_failure::other; break;
  }
}

// Copies what the call itself recorded. The outcome, version and search are left at their defaults
// for the caller to fill in.
candidate new_candidate(const library_call& l, bool loaded_probe, bool object_support) {
  candidate k;
  k.asked = l.asked, k.loaded_probe = loaded_probe, k.object_support = object_support;
  k.file = l.file, k.error = l.error, k.handle = l.handle;
  return k;
}

registry_line new_line(bool is_value, const registry_call& r) {
  registry_line l;
  l.is_value = is_value, l.key = r.path, l.status = r.status;
  if (is_value) l.value = r.name, l.type = r.type, l.length = r.length, l.room = r.room, l.data = r.data;
  return l;
}

}  // namespace

bool context::file_exists(const std::string& path) const {
  for (const folder_facts& f : seen.facts.inventory.folders)
    for (const library_file_facts& l : f.files)
      if (l.exists && same_nocase(l.path, path)) return true;
  return false;
}

bool object_support_name(const std::string& asked) { return starts_with_nocase(base_name(asked), oo_base_letters); }
bool main_library_name(const std::string& asked) { return starts_with_nocase(asked, rts_base_letters); }

std::string version_text_of(const version_seen& v) { return version_text(v.major, v.minor); }

// The version the module went by for the library h checked after event i:
// its own record, or, without one, the version last read before it.
version_seen version_at(const context& c, size_t i, uint32_t h) {
  const std::vector<event>& events = c.seen.events;
  version_seen v;
  v.major = unread_version_major, v.minor = unread_version_minor;
  // Later records overwrite earlier ones, so what remains is the version last read before event i.
  // If an earlier library declared 5.1 and h has no record, the result is 5.1 with own false and
  // from naming the earlier file.
  for (size_t j = 0; j < i; ++j)
    if (events[j].kind == event_kind::lookup && events[j].lookup.name == version_record_export &&
        events[j].lookup.has_version)
      v.major = events[j].lookup.major, v.minor = events[j].lookup.minor, v.from = events[j].lookup.file;
  for (size_t j = i + 1; j < events.size() && events[j].entry == events[i].entry; ++j) {
    const event& e = events[j];
    // A different library obtained in between ends the checks of h, so a later look-up must not be
    // credited to this load.
    if ((e.kind == event_kind::load || e.kind == event_kind::probe) && e.library.handle && e.library.handle != h) break;
    if (e.kind == event_kind::lookup && e.lookup.library == h && e.lookup.name == version_record_export) {
      // read tells that the module asked h for its record, own that h had one. A library without a
      // record has read set and keeps the carried version.
      v.read = true;
      v.own = e.lookup.has_version;
      if (v.own) v.major = e.lookup.major, v.minor = e.lookup.minor, v.from.clear();
      break;
    }
  }
  return v;
}

// Why the module refused a library: the module's own tests, on what it read.
judged refusal(const context& c, const version_seen& v, const std::string& asked) {
  // Call this for a library already known to be refused; it looks for the reason and does not test
  // acceptance. The version comes first, so a library that fails both tests is reported for its
  // version. If both pass, the plain refused is returned.
  const binding_needs& n = c.file.needs;
  const std::string stem = base_name(asked);
  const char letter = stem.size() > rts_selector_index ? stem[rts_selector_index] : 0;
  if (version_rule_reads_version(n.version_rule) &&
      !version_passes(n.version_rule, v.major, v.minor, n.required_major, n.required_minor))
    return {judgement::refused_version, letter};
  if (!selector_passes(n.selector_flags, upper_char(letter))) return {judgement::refused_variant, letter};
  return {judgement::refused, letter};
}

candidate object_support_probe(const context& c, size_t i) {
  const library_call& l = c.seen.events[i].library;
  candidate k = new_candidate(l, true, true);
  // The error is set from the handle alone, and the one recorded with the call is replaced.
  k.error = l.handle ? 0u : uint32_t{ERROR_MOD_NOT_FOUND};
  k.outcome.kind = l.handle ? judgement::object_support_found : judgement::none;
  k.searched_name = false;
  k.for_entry = c.entry_name(c.seen.events[i].entry);
  if (!l.handle) k.failure = load_failure::not_found;
  return k;
}

candidate load_candidate(const context& c, size_t i, std::string* main_asked) {
  const event& e = c.seen.events[i];
  const library_call& l = e.library;
  const bool object_support = object_support_name(l.asked);
  candidate k = new_candidate(l, false, object_support);
  if (object_support) k.for_entry = c.entry_name(e.entry);
  if (l.handle && object_support) {
    k.outcome.kind = judgement::object_support_loaded;
  } else if (l.handle) {
    const version_seen v = version_at(c, i, l.handle);
    k.version = v;
    // An unload is taken as the sign of refusal and is tested before the handle is compared with
    // the main library. A library that was kept but is not the main one leaves the outcome at its
    // default. main_asked is written just on acceptance, so otherwise the caller's text stands.
    if (freed_after(c, i, l.handle))
      k.outcome = refusal(c, v, l.asked);
    else if (l.handle == c.main)
      k.outcome.kind = judgement::accepted, *main_asked = l.asked;
  }
  // The search index can be negative or past the end, and then the search is treated as empty.
  const bool known = l.search >= 0 && static_cast<size_t>(l.search) < c.seen.searches.size();
  const search_snapshot search = known ? c.seen.searches[static_cast<size_t>(l.search)] : search_snapshot{};
  k.searched_name = searched_name(with_extension(l.asked));
  k.searched = searched_for(l.asked, l.file, search);
  if (static_cast<int32_t>(i) == c.seen.stop.event && c.seen.stop.kind == stop_kind::start_up_hung) {
    // The binding stopped at this load, whose library's start-up did not end.
    k.failure = load_failure::start_up_hung;
    // path equals l.asked until a folder is found to hold the file, and that comparison makes the
    // first hit stick. If no folder has it, the name asked for is used with its extension.
    std::string path = l.asked;
    if (searched_name(with_extension(l.asked)))
      for (const searched_folder& f : search)
        if (path == l.asked && c.file_exists(f.path + "\\" + with_extension(l.asked))) path = f.path + "\\" + with_extension(l.asked);
    k.located = with_extension(path);
  } else if (!l.handle) {
    failure_of(c, i, k, search);
  }
  return k;
}

registry_line key_line(const context& c, size_t i, const first_call& m) {
  const registry_call& r = c.seen.events[i].registry;
  registry_line l = new_line(false, r);
  if (r.status == ERROR_SUCCESS) {
    if (r.name.empty()) l.hint_of_key = key_hint::empty_name;
  } else if (m.wow64 && m.host.hklm.empty()) {
    bool in_64bit = false;
    // The list holds positions in the event list, not handles, which is why it is compared with i.
    for (uint32_t k : c.seen.facts.keys_in_64bit_view) in_64bit = in_64bit || k == i;
    l.hint_of_key = in_64bit ? key_hint::only_in_64bit_view : key_hint::in_neither_view;
  }
  return l;
}

registry_line value_line(const context& c, size_t i) {
  const registry_call& r = c.seen.events[i].registry;
  registry_line l = new_line(true, r);
  const std::string text = utf8_of(r.data.substr(0, r.data.find('\0')));
  // When the read reported more data, the status alone settles the fit, without looking at the
  // bytes.
  if (r.status == ERROR_MORE_DATA) l.fit = text_fit::longer;
  if (r.status == ERROR_SUCCESS) l.fit = registry_text_fit(r.data.data(), r.data.size(), r.room);
  // "Selector" is read by its first byte; the other values as text, and not taken when they do not fit.
  if (l.fit != text_fit::fits && r.name != selector_value) {
    l.hint_of_value = r.name == version_value           ? value_hint::version_unusable
                      : r.name == default_version_value ? value_hint::default_version_unusable
                      : r.name == bin_value             ? value_hint::bin_unusable
                                                        : value_hint::none;
    return l;
  }
  if (r.status == ERROR_SUCCESS && r.name == version_value && text.empty()) l.hint_of_value = value_hint::empty_version;
  if (r.status == ERROR_SUCCESS && r.name == default_version_value) {
    // The first later attempt to open a key named exactly like the value decides: success means
    // the default version was used. A failed open, or none in the first binding, gives
    // default_version_without_key. The test for entry 0 suits the caller, which passes events of
    // the first binding.
    bool used = false;
    const std::vector<event>& events = c.seen.events;
    for (size_t j = i + 1; j < events.size() && events[j].entry == 0; ++j)
      if (events[j].kind == event_kind::key_open && events[j].registry.name == text) {
        used = events[j].registry.status == ERROR_SUCCESS;
        break;
      }
    l.hint_of_value = used ? value_hint::default_version_used : value_hint::default_version_without_key;
  }
  return l;
}

// The BIN value, split as the module's tokenizer splits it, with each entry
// matched against the files the module asked for.
std::vector<bin_entry> split_bin(const std::string& value, const std::vector<candidate>& asked) {
  // The candidates must be complete before this runs, or no entry could be marked as tried;
  // interpret therefore reads the libraries before the registry.
  std::vector<bin_entry> out;
  const std::string list = value.substr(0, value.find('\0'));
  const char* cursor = list.c_str();
  uint32_t state = 0;
  char entry[search_entry_limit + 1];
  // The tokenizer keeps its place in cursor and state between calls, so both must be passed on
  // unchanged. The call that sets SEARCH_DONE delivers no entry to the body.
  for (next_search_entry(&cursor, entry, search_entry_limit, &state); !(state & SEARCH_DONE);
       next_search_entry(&cursor, entry, search_entry_limit, &state)) {
    char directory[text_path_size];
    // The length counts the bytes of the entry as the tokenizer gave it, before the conversion to
    // UTF-8, so it can differ from the size of the text.
    bin_entry e = {utf8_of(entry), strlen(entry), (state & SEARCH_OVERFLOW) != 0, false,
                   candidate_directory(entry, directory, sizeof directory)};
    std::string dir = e.text;
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    for (const candidate& k : asked)
      if (!k.loaded_probe && !k.object_support && k.asked.size() == dir.size() + rts_selector_index + 1 + 4 &&
          k.asked.compare(0, dir.size(), dir) == 0 && starts_with_nocase(k.asked.substr(dir.size()), rts_base_letters))
        e.tried = true;
    out.push_back(e);
  }
  return out;
}

}  // namespace step
