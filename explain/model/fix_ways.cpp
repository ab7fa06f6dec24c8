// The ways of a fix: see verdict.h. Each is a list of typed steps, made
// from the model's facts as the fix names them: the value to set and its
// new text, the version to install, the file to put and where, the host's
// set-up to change. The smaller way first.
#include <windows.h>
#include "binding/binding_layout.h"
#include "binding/text.h"
#include "binding/version_rule.h"
#include "explain/host/paths.h"
#include "explain/model/verdict.h"
#include "explain/observe/loader_names.h"
#include "explain/text/quote.h"

namespace {

std::string product_path() { return std::string("HKLM\\") + product_key_name; }

fix_step set_value(const std::string& key, const std::string& value, const std::string& text) {
  fix_step s;
  s.kind = step_kind::set_value, s.key = key, s.value = value, s.text = text;
  return s;
}

// Install the version required, as its installer does: its keys below the product key.
fix_way install_required(const first_call& m) {
  fix_step s;
  s.kind = step_kind::install_version, s.version = m.keys.defined, s.key = product_path() + "\\" + m.keys.defined;
  return {s};
}

// Install another version the rule takes, and make "DefaultVersion" name it.
fix_way install_other() {
  fix_step s;
  s.kind = step_kind::install_version, s.default_version = true, s.key = product_path(), s.value = default_version_value;
  return {s};
}

// The rule takes versions besides the exact one.
bool rule_takes_others(const binding_needs& n) {
  return !version_rule_reads_version(n.version_rule) || (n.version_rule & (RULE_AT_LEAST | RULE_AT_MOST));
}

fix_step file_step(step_kind kind, const std::string& file) {
  fix_step s;
  s.kind = kind, s.file = file;
  return s;
}

// A file in place of the library file l: of its own version when the
// module's rule takes that, else of the version required.
fix_way replace(const first_call& m, int l, const std::vector<std::string>& exports = {}) {
  if (l < 0) return {};
  const library_file& f = m.library_files[static_cast<size_t>(l)];
  fix_step s = file_step(step_kind::replace_file, base_name(f.facts.path));
  s.path = f.facts.path;
  if (f.version_known && (!version_rule_reads_version(m.needs.version_rule) ||
                          version_passes(m.needs.version_rule, f.major, f.minor, m.needs.required_major, m.needs.required_minor)))
    s.version = version_text(f.major, f.minor);
  s.exports = exports;
  return {s};
}

// The main library file the module would load from a folder of a version: the letter its selector takes.
std::string wanted_file(const first_call& m, int version) {
  char letter = selector_of_flags(m.needs.selector_flags);
  if (!letter && version >= 0 && m.installed[static_cast<size_t>(version)].selector)
    letter = upper_char(m.installed[static_cast<size_t>(version)].selector);
  return rts_base_letters + std::string(1, letter ? letter : selector_s) + library_extension;
}

// The text of a list whose entry at index is replaced by text. The list is
// walked as the module's tokenizer walks it; an entry found as written is
// replaced where it stands, else the list is rebuilt from its entries.
std::string replaced_entry(const installed_version& v, size_t index, const std::string& text) {
  const std::string& e = v.entries[index].text;
  const size_t at = v.bin_text.find(e);
  if (!e.empty() && at != std::string::npos) return v.bin_text.substr(0, at) + text + v.bin_text.substr(at + e.size());
  std::string out;
  for (size_t i = 0; i < v.entries.size(); ++i) out += (i ? ";" : "") + (i == index ? text : v.entries[i].text);
  return out;
}

// A "BIN" text that the module's buffer holds and that keeps the entry at
// index: the list up to that entry, or that entry alone.
std::string shortened(const installed_version& v, size_t index) {
  const std::string& e = v.entries[index].text;
  const size_t at = v.bin_text.find(e);
  const std::string head = at == std::string::npos ? std::string() : v.bin_text.substr(0, at + e.size());
  return !head.empty() && head.size() + 1 <= v.bin_room ? head : e;
}

}  // namespace

std::vector<std::string> required_file_names(const binding_needs& n) {
  std::vector<std::string> out;
  for (char letter : {selector_s, selector_m})
    if (selector_passes(n.selector_flags, letter)) out.push_back(rts_base_letters + std::string(1, letter) + library_extension);
  return out;
}

std::vector<fix_way> ways_of(const fix_advice& f, const first_call& m) {
  const candidate* k = f.candidate >= 0 ? &m.candidates[static_cast<size_t>(f.candidate)] : nullptr;
  const installed_version* v = f.version >= 0 ? &m.installed[static_cast<size_t>(f.version)] : nullptr;
  switch (f.kind) {
    case fix_kind::module_imports_out_of_reach: {
      fix_step flags;
      flags.kind = step_kind::set_default_dll_directories;
      flags.flags = m.host.default_directories | LOAD_LIBRARY_SEARCH_SYSTEM32;
      fix_step first;
      first.kind = step_kind::load_first;
      for (const module_import& i : m.module_imports)
        if (i.reach == import_reach::out_of_reach) first.files.push_back(i.library);
      return {{flags}, {first}};
    }
    case fix_kind::library_will_not_start:
    case fix_kind::library_imports_missing_entry:
    case fix_kind::detach_hangs:
    case fix_kind::replace_unloadable: return {replace(m, f.file)};
    case fix_kind::replace_refused: {
      fix_way w = replace(m, k ? k->library_file : -1);
      if (!w.empty()) w[0].version.clear();  // the refused version will not do: one the requirements take
      return {w};
    }
    case fix_kind::entry_missing: {
      std::vector<std::string> names;
      for (int e : f.entries) names.push_back(m.entries[static_cast<size_t>(e)].name);
      std::vector<fix_way> ways = {replace(m, f.file, names)};
      if (f.object_support >= 0) {
        const candidate& oo = m.candidates[static_cast<size_t>(f.object_support)];
        fix_step put = file_step(f.object_support_found ? step_kind::replace_file : step_kind::put_file,
                                 base_name(with_extension(oo.asked)));
        if (f.object_support_found) put.path = oo.file;
        else if (!searched_name(oo.asked)) put.folder = folder_part(oo.asked);
        else put.folders = m.host_search;
        put.exports = names;
        put.versioned = false;  // the object-support library has no version check
        ways.push_back({put});
      }
      return ways;
    }
    case fix_kind::set_default_version:
      return {{set_value(product_path(), default_version_value, v ? v->name : "")}, install_required(m)};
    case fix_kind::install_version:
    case fix_kind::install_runtime:
      if (f.kind == fix_kind::install_version && m.keys.reads_default && rule_takes_others(m.needs))
        return {install_required(m), install_other()};
      return {install_required(m)};
    case fix_kind::default_version_unusable: {
      for (const installed_version& i : m.installed)
        if (i.taken >= 0) return {{set_value(product_path(), default_version_value, i.name)}};
      return {};
    }
    case fix_kind::bin_unusable:
      if (!v || f.bin_entry < 0) return {};
      return {{set_value(v->bin_key, bin_value, shortened(*v, static_cast<size_t>(f.bin_entry)))}};
    case fix_kind::bin_entry_unexpanded: {
      const installed_entry& e = v->entries[static_cast<size_t>(f.bin_entry)];
      return {{set_value(v->bin_key, bin_value, replaced_entry(*v, static_cast<size_t>(f.bin_entry), e.folder))}};
    }
    case fix_kind::bin_folder_missing:
    case fix_kind::put_in_bin_folder: {
      if (!v || f.bin_entry < 0) return {};
      fix_step put = file_step(step_kind::put_file, wanted_file(m, f.version));
      put.folder = without_final_slash(v->entries[static_cast<size_t>(f.bin_entry)].folder);
      return {{put}};
    }
    case fix_kind::library_path_is_folder: {
      fix_step remove;
      remove.kind = step_kind::remove_folder, remove.path = k->located;
      fix_step put = file_step(step_kind::put_file, base_name(k->located));
      put.folder = folder_part(k->located);
      return {{remove, put}};
    }
    case fix_kind::provide_import: {
      fix_step put = file_step(step_kind::put_file, k->missing_import);
      put.versioned = false;
      if (m.host.program_folder_is_host) put.folder = without_final_slash(m.host.program_folder);
      put.folders = k->import_searched;
      put.from = k->import_beside;
      return {{put}};
    }
    case fix_kind::other_variant: {
      const selector_choice& s = m.selector;
      const char letter = s.letters.empty() ? 0 : s.letters[0];
      const char other = upper_char(letter) == selector_s ? selector_m : selector_s;
      if (s.why == selector_reason::registry_value && f.registry >= 0)
        return {{set_value(m.registry[static_cast<size_t>(f.registry)].key, selector_value, std::string(1, other))}};
      fix_step put = file_step(step_kind::put_file, rts_base_letters + std::string(1, letter) + library_extension);
      put.folder = folder_part(s.other_variant);
      return {{put}};
    }
    case fix_kind::bin_entry_too_long:
    case fix_kind::stub_left_unbound:
    case fix_kind::keys_only_in_64bit_view:
    case fix_kind::keys_without_bin:
    case fix_kind::install_library:
    case fix_kind::dropped_entry:
    case fix_kind::preloaded_refused:
    case fix_kind::none: break;
  }
  return {};
}
