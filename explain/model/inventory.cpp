// The version-key rule, the installed versions and the library files found:
// see interpret_steps.h. Which version key the module reads, what run-time
// version key and "BIN" value it would take below it, and whether it takes
// a library, come from the module's own rules (binding/: the version rule,
// the selector test, the tokenizer, the candidate rule, the registry text
// rule), applied to what the inventory read.
#include <windows.h>
#include "binding/binding_layout.h"
#include "binding/text.h"
#include "binding/version_rule.h"
#include "explain/host/paths.h"
#include "explain/model/interpret_steps.h"
#include "explain/observe/inventory.h"
#include "explain/observe/loader_names.h"
#include "explain/text/encoding.h"
#include "explain/text/quote.h"

namespace step {

namespace {

bool same_nocase(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

std::string product_path() { return std::string("HKLM\\") + product_key_name; }

// A value's text as the module takes it: read, and fitting its buffer with its end.
bool taken_text(const registry_call& v, std::string* text) {
  if (v.status != ERROR_SUCCESS || registry_text_fit(v.data.data(), v.data.size(), v.room) != text_fit::fits) return false;
  *text = utf8_of(v.data.substr(0, v.data.find('\0')));
  return true;
}

library_file file_of(const library_file_facts& f, const binding_needs& n) {
  library_file l;
  l.facts = f;
  const std::string name = base_name(f.path);
  l.object_support = object_support_name(name);
  const size_t at = l.object_support ? oo_selector_index : rts_selector_index;
  l.letter = name.size() > at ? name[at] : 0;
  l.version_known = f.record == version_record_kind::inside;
  l.major = f.major, l.minor = f.minor;
  // A file without a record counts as version 1.0 when nothing before it declared one.
  const uint8_t major = l.version_known ? f.major : unread_version_major, minor = l.version_known ? f.minor : unread_version_minor;
  // Its letter is not tested here: the module loads only the letters its flags and a "Selector" value leave
  // (taken_from), and those its check of the letter passes.
  l.takes = !l.object_support && f.exists && f.image == image_kind::dll && f.record != version_record_kind::outside &&
            (!version_rule_reads_version(n.version_rule) ||
             version_passes(n.version_rule, major, minor, n.required_major, n.required_minor));
  return l;
}

int file_at(const first_call& m, const std::string& path) {
  for (size_t i = 0; i < m.library_files.size(); ++i)
    if (same_nocase(m.library_files[i].facts.path, path)) return static_cast<int>(i);
  return -1;
}

const folder_facts* folder_named(const context& c, const std::string& path) {
  for (const folder_facts& f : c.seen.facts.inventory.folders)
    if (same_nocase(f.path, without_final_slash(path))) return &f;
  return nullptr;
}

// The installed version from its facts: the run-time version key the module
// would open below its "COBOL" key (step 11 of discovery) and that key's "BIN".
installed_version version_of(const context& c, const first_call& m, const installed_version_facts& v) {
  installed_version out;
  out.name = v.name;
  out.has_cobol = v.cobol_status == ERROR_SUCCESS;
  if (same_nocase(v.name, m.keys.defined))
    out.role = version_role::defined;
  else if (!m.keys.defined_there && m.keys.default_used && same_nocase(v.name, m.keys.default_text))
    out.role = version_role::default_version;
  if (!out.has_cobol) return out;
  std::string selector;
  if (v.selector.status == ERROR_SUCCESS && !v.selector.data.empty() && selector_value_chooses(upper_char(v.selector.data[0])))
    out.selector = v.selector.data[0];
  bool named = taken_text(v.version, &out.runtime_key);
  if (!named && version_rule_reads_version(m.needs.version_rule)) out.runtime_key = m.keys.defined, named = true;
  if (!named) return out;
  for (const installed_runtime_key& k : v.runtime_keys) {
    if (!same_nocase(k.name, out.runtime_key) || k.install_status != ERROR_SUCCESS) continue;
    if (k.bin.status != ERROR_SUCCESS && k.bin.status != ERROR_MORE_DATA) continue;
    out.has_bin = true;
    out.bin_key = k.bin.path;
    out.bin_length = k.bin.length, out.bin_room = k.bin.room;
    out.bin_fit = k.bin.status == ERROR_MORE_DATA ? text_fit::longer
                                                  : registry_text_fit(k.bin.data.data(), k.bin.data.size(), k.bin.room);
    const std::string bytes = k.whole.empty() ? k.bin.data : k.whole;
    const std::string ansi = bytes.substr(0, bytes.find('\0'));
    out.bin_text = utf8_of(ansi);
    for (const std::string& text : search_list_entries(ansi)) {
      installed_entry e;
      e.text = utf8_of(text);
      char directory[text_path_size];
      e.rule = candidate_directory(text.c_str(), directory, sizeof directory);
      e.folder = e.text;
      if (e.rule == candidate_rule::skipped_percent) {
        e.folder.clear();
        for (const expanded_entry& x : c.seen.facts.inventory.expansions)
          if (x.entry == e.text) e.folder = x.expanded, e.expanded = !x.expanded.empty();
      }
      if (const folder_facts* f = e.folder.empty() ? nullptr : folder_named(c, e.folder)) {
        e.exists = f->exists;
        for (const library_file_facts& l : f->files) e.files.push_back(file_at(m, l.path));
      }
      out.entries.push_back(e);
    }
    break;
  }
  return out;
}

// The library file the module would take from a version's folders: in its
// S pass, then its M pass, as far as the variant is left open, the first.
int taken_from(const first_call& m, const installed_version& v) {
  const char fixed = selector_of_flags(m.needs.selector_flags);
  const char first = v.selector ? upper_char(v.selector) : fixed ? fixed : selector_s;
  const bool both = !v.selector && !fixed;
  for (char letter : {first, both ? selector_m : first}) {
    for (const installed_entry& e : v.entries) {
      if (e.rule != candidate_rule::tried && !e.expanded) continue;
      for (int f : e.files)
        if (f >= 0 && m.library_files[static_cast<size_t>(f)].takes &&
            upper_char(m.library_files[static_cast<size_t>(f)].letter) == letter)
          return f;
    }
    if (!both) break;
  }
  return -1;
}

bool in_folders_of(const installed_version& v, int file) {
  for (const installed_entry& e : v.entries)
    for (int f : e.files)
      if (f == file) return true;
  return false;
}

int rank(file_mark k) {
  switch (k) {
    case file_mark::used:
    case file_mark::used_object_support: return 5;
    case file_mark::stopped_at: return 4;
    case file_mark::refused: return 3;
    case file_mark::not_loadable: return 2;
    default: return 1;
  }
}

void mark(const context& c, first_call& m) {
  for (size_t i = 0; i < m.library_files.size(); ++i) {
    library_file& l = m.library_files[i];
    const int at = static_cast<int>(i);
    for (size_t k = 0; k < m.candidates.size(); ++k) {
      candidate& d = m.candidates[k];
      const bool is_file = !d.file.empty() && same_nocase(d.file, l.facts.path);
      const bool is_located = d.file.empty() && !d.located.empty() && same_nocase(d.located, l.facts.path);
      if (!is_file && !is_located) continue;
      d.library_file = at;
      file_mark here = file_mark::not_tried;
      if (d.record_unreadable || d.failure == load_failure::start_up_hung)
        here = file_mark::stopped_at;
      else if (is_located)
        here = file_mark::not_loadable;
      else if (d.outcome.kind == judgement::accepted)
        here = file_mark::used;
      else if (d.outcome.kind == judgement::object_support_loaded || d.outcome.kind == judgement::object_support_found)
        here = file_mark::used_object_support;
      else if (refused(d.outcome.kind))
        here = file_mark::refused;
      // What decides a file asked for more than once: its use, then where the binding stopped, then a refusal.
      if (l.candidate < 0 || rank(here) > rank(l.mark)) l.candidate = static_cast<int>(k), l.mark = here;
    }
    if (l.candidate >= 0 || l.object_support) continue;
    bool searched = false;
    for (const installed_version& v : m.installed)
      if (v.role != version_role::not_read && in_folders_of(v, at)) searched = true;
    for (const searched_folder& f : c.seen.facts.final_search)
      searched = searched || same_nocase(folder_part(l.facts.path), f.path);
    if (searched) {
      l.mark = file_mark::not_tried;
      continue;
    }
    for (size_t v = 0; v < m.installed.size(); ++v)
      if (l.version < 0 && in_folders_of(m.installed[v], at)) l.mark = file_mark::not_read, l.version = static_cast<int>(v);
  }
}

}  // namespace

version_key_rule key_rule(const first_call& m) {
  version_key_rule r;
  r.defined = version_text(m.needs.required_major, m.needs.required_minor);
  r.reads_default = !(m.needs.version_rule & RULE_NO_DEFAULT);
  for (size_t i = 0; i < m.registry.size(); ++i) {
    const registry_line& l = m.registry[i];
    if (!l.is_value && l.key == product_path()) r.product_key = l.status == ERROR_SUCCESS;
    if (!l.is_value && same_nocase(l.key, product_path() + "\\" + r.defined)) r.defined_there = l.status == ERROR_SUCCESS;
    if (!l.is_value || l.value != default_version_value || l.key != product_path()) continue;
    r.default_value = static_cast<int>(i);
    if (l.status == ERROR_SUCCESS && l.fit == text_fit::fits) r.default_text = utf8_of(l.data.substr(0, l.data.find('\0')));
    r.default_used = l.hint_of_value == value_hint::default_version_used;
  }
  return r;
}

void take_stock(const context& c, first_call& m) {
  for (const folder_facts& f : c.seen.facts.inventory.folders)
    for (const library_file_facts& l : f.files)
      if (file_at(m, l.path) < 0) m.library_files.push_back(file_of(l, m.needs));
  for (const installed_version_facts& v : c.seen.facts.inventory.versions) m.installed.push_back(version_of(c, m, v));
  for (installed_version& v : m.installed) v.taken = taken_from(m, v);
  mark(c, m);
}

}  // namespace step
