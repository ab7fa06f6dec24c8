// The JSON report's shared parts and names: see json_fields.h.
#include "explain/render/json_fields.h"
#include "binding/binding_layout.h"
#include "binding/candidate_directory.h"
#include "binding/version_rule.h"
#include "explain/observe/loader_names.h"
#include "explain/text/quote.h"
#include "explain/render/words.h"

// The last brace closes the tool object only, so whatever follows in the same document has to
// start with a comma.
std::string json_document_head() {
  return format("\"format\":%d,\"tool\":{\"name\":\"braxilon-explain\",\"version\":", json_format) +
         json_string(words::tool_version()) + "}";
}

// An empty version or architecture becomes null, so a reader can tell an unknown value from a
// text. The process is a constant here, not a measured value.
std::string json_windows(const windows_facts& w, bool wow64) {
  return "{\"version\":" + json_or_null(w.version) + ",\"architecture\":" + json_or_null(w.architecture) +
         ",\"process\":\"x86\",\"wow64\":" + json_bool(wow64) + "}";
}

// A rule that does not read the version is any, whatever its other bits say. Past that test the
// two bits decide: both give at_least_and_at_most, one gives its own name, and neither gives
// exact.
const char* version_rule_name(uint8_t rule) {
  if (!version_rule_reads_version(rule)) return "any";
  const bool newer = rule & RULE_AT_LEAST, older = rule & RULE_AT_MOST;
  return newer && older ? "at_least_and_at_most" : newer ? "at_least" : older ? "at_most" : "exact";
}

// Asks selector_passes for each letter instead of testing bits, as required_file_list does, so the
// name and the file list agree. Flags that pass no letter give neither.
const char* selector_rule_name(uint8_t flags) {
  const bool s = selector_passes(flags, selector_s), m = selector_passes(flags, selector_m);
  return s && m ? "either" : s ? "S_only" : m ? "M_only" : "neither";
}

std::string json_requirements(const binding_needs& n) {
  return format("{\"selector_flags\":%u,\"version_rule\":%u,\"version\":", n.selector_flags, n.version_rule) +
         json_string(version_text(n.required_major, n.required_minor)) +
         format(",\"module_flags\":%u,", static_cast<unsigned>(n.module_flags)) + "\"text\":" + json_string(words::accepts(n)) +
         ",\"sentence\":" + json_string(words::requirement_clause(n, false)) + ",\"rule\":\"" +
         version_rule_name(n.version_rule) + "\",\"variants\":\"" + selector_rule_name(n.selector_flags) +
         "\",\"files\":" + json_list(required_file_names(n)) + "}";
}

std::string json_folders(const search_snapshot& folders) {
  std::string o = "[";
  for (size_t i = 0; i < folders.size(); ++i)
    o += std::string(i ? "," : "") + "{\"path\":" + json_string(folders[i].path) + ",\"role\":\"" +
         folder_role_name(folders[i].role) + "\",\"repeated\":" + json_bool(folders[i].repeated) + "}";
  return o + "]";
}

std::string json_host(const host_applied& h, const search_snapshot& search) {
  std::string o = "{\"preloads\":[";
  for (size_t i = 0; i < h.preloads.size(); ++i)
    o += std::string(i ? "," : "") + "{\"asked\":" + json_string(h.preloads[i].asked) + ",\"file\":" +
         json_string(h.preloads[i].file) + "}";
  o += "],\"dll_directory\":" + (h.has_dll_directory ? json_string(h.dll_directory) : std::string("null"));
  o += ",\"path\":" + (h.has_path ? json_string(h.path) : std::string("null"));
  o += ",\"default_dll_directories\":" + (h.has_default_directories ? std::to_string(h.default_directories) : "null");
  o += ",\"added_dll_directories\":" + json_list(h.added_directories);
  o += ",\"added_dll_directories_failed\":[";
  for (size_t i = 0; i < h.added_refused.size(); ++i)
    o += std::string(i ? "," : "") + "{\"folder\":" + json_string(h.added_refused[i].folder) +
         format(",\"error\":%u}", h.added_refused[i].error);
  o += "]";
  o += ",\"program_folder\":" + json_string(h.program_folder) + ",\"program_folder_is_host\":" + json_bool(h.program_folder_is_host);
  o += ",\"cwd\":" + json_string(h.cwd) + ",\"cwd_is_host\":" + json_bool(h.cwd_is_host);
  return o + ",\"search\":" + json_list(folder_paths(search)) + ",\"search_folders\":" + json_folders(search) + "}";
}

// The three kinds of refusal share one word, so this name does not say why a library was refused.
// When no judgement was made, preloaded chooses between found and loaded.
const char* candidate_result_name(judgement j, bool preloaded) {
  switch (j) {
    case judgement::accepted: return "accepted";
    case judgement::refused_version:
    case judgement::refused_variant:
    case judgement::refused: return "refused";
    case judgement::object_support_loaded: return "object_support_loaded";
    case judgement::object_support_found: return "object_support_found";
    case judgement::none: break;
  }
  return preloaded ? "found" : "loaded";
}

// The switch has no default: fits, and a value outside the enum, leave it and reach the last
// return, so there is a name for any input. The enum name functions below are built the same way.
const char* text_fit_name(text_fit f) {
  switch (f) {
    case text_fit::no_end: return "no_end";
    case text_fit::longer: return "longer";
    case text_fit::fits: break;
  }
  return "fits";
}

const char* candidate_rule_name(candidate_rule r) {
  switch (r) {
    case candidate_rule::skipped_percent: return "skipped_percent";
    case candidate_rule::skipped_too_long: return "skipped_too_long";
    case candidate_rule::tried: break;
  }
  return "tried";
}

const char* load_failure_name(load_failure f) {
  switch (f) {
    case load_failure::not_found: return "not_found";
    case load_failure::bad_image: return "bad_image";
    case load_failure::import_missing: return "import_missing";
    case load_failure::access_denied: return "access_denied";
    case load_failure::init_failed: return "init_failed";
    case load_failure::start_up_crashed: return "start_up_crashed";
    case load_failure::start_up_hung: return "start_up_hung";
    case load_failure::is_folder: return "is_folder";
    case load_failure::none:
    case load_failure::other: break;
  }
  return "other";
}

const char* not_found_reason_name(not_found_reason r) {
  switch (r) {
    case not_found_reason::imports_missing: return "imports_missing";
    case not_found_reason::folder_missing: return "folder_missing";
    case not_found_reason::folder_lacks_file: return "folder_lacks_file";
    case not_found_reason::in_no_folder: break;
  }
  return "in_no_folder";
}

// none also comes out as lock_timeout, so the name means something only for an entry known to be
// null.
const char* null_reason_name(null_reason r) {
  switch (r) {
    case null_reason::findp_missing: return "findp_missing";
    case null_reason::lookup_failed: return "lookup_failed";
    case null_reason::lock_timeout:
    case null_reason::none: break;
  }
  return "lock_timeout";
}

const char* selector_reason_name(selector_reason r) {
  switch (r) {
    case selector_reason::preloaded: return "preloaded";
    case selector_reason::nothing_asked: return "nothing_asked";
    case selector_reason::module_flags: return "module_flags";
    case selector_reason::registry_value: return "registry_value";
    case selector_reason::both_variants: return "both_variants";
    case selector_reason::first_tried: break;
  }
  return "first_tried";
}

namespace {

std::string needed(const binding_needs& n) {
  return "\"required\":{\"version\":" + json_string(version_text(n.required_major, n.required_minor)) + ",\"rule\":\"" +
         version_rule_name(n.version_rule) + "\",\"files\":" + json_list(required_file_names(n)) + "}";
}

// format opens the quote of the fit value and the last piece closes it. A 300-byte value for a
// 256-byte buffer, marked longer, ends in "length":300,"room":256,"fit":"longer".
std::string value_at(const registry_line& l) {
  return "\"key\":" + json_string(l.key) + ",\"value\":" + json_string(l.value) +
         format(",\"length\":%u,\"room\":%u,\"fit\":\"", l.length, l.room) + text_fit_name(l.fit) + "\"";
}

// A candidate without a file did not load, so its located path is named instead. version.own is
// not consulted: a version carried over from an earlier record is written like the file's own.
std::string library_at(const candidate& k) {
  return "\"library\":" + json_string(k.file.empty() ? k.located : k.file) +
         ",\"version\":" + (k.version.read ? json_string(version_text(k.version.major, k.version.minor)) : "null");
}

std::string entry_missing_arguments(const fix_advice& f, const first_call& m) {
  std::vector<std::string> names;
  // The advice holds indexes into the model's vectors, not copies, so it must be used with the
  // model it was made from.
  for (int e : f.entries) names.push_back(m.entries[static_cast<size_t>(e)].name);
  std::string o = "\"library\":" + json_string(m.library) + ",\"entries\":" + json_list(names) + ",\"object_support\":";
  if (f.object_support < 0) return o + "null";
  const candidate& oo = m.candidates[static_cast<size_t>(f.object_support)];
  return o + "{\"asked\":" + json_string(oo.asked) + ",\"file\":" + json_or_null(oo.file) +
         ",\"searched\":" + json_bool(searched_name(oo.asked)) + ",\"found\":" + json_bool(f.object_support_found) + "}";
}

std::string other_variant_arguments(const fix_advice& f, const first_call& m) {
  const selector_choice& s = m.selector;
  std::string o = "\"present\":" + json_string(s.other_variant) + ",\"letter\":" + json_string(std::string(1, s.letters[0])) +
                  ",\"chosen_by\":\"" + selector_reason_name(s.why) + "\"";
  // The way that changes the "Selector" value, to the other letter.
  const fix_step* set = first_step(f);
  if (!set || set->kind != step_kind::set_value) return o + ",\"key\":null,\"value\":null,\"text\":null,\"to\":null";
  const registry_line& l = m.registry[static_cast<size_t>(f.registry)];
  return o + ",\"key\":" + json_string(l.key) + ",\"value\":" + json_string(l.value) + ",\"text\":" + json_string(s.value_text) +
         ",\"to\":" + json_string(set->text);
}

}  // namespace

namespace {

std::string step_json(const fix_step& s, const first_call& m) {
  const std::string need = needed(m.needs);
  switch (s.kind) {
    case step_kind::set_value:
      return "{\"step\":\"set_value\",\"key\":" + json_string(s.key) + ",\"value\":" + json_string(s.value) +
             ",\"text\":" + json_string(s.text) + "}";
    case step_kind::install_version:
      return "{\"step\":\"install_version\",\"product\":" + json_string(std::string("HKLM\\") + product_key_name) +
             ",\"version\":" + json_or_null(s.version) + ",\"key\":" + (s.default_version ? "null" : json_or_null(s.key)) +
             "," + need + ",\"default_version\":" +
             (s.default_version ? "{\"key\":" + json_string(s.key) + ",\"value\":" + json_string(s.value) + "}"
                                : std::string("null")) +
             "}";
    case step_kind::put_file:
    case step_kind::replace_file:
      return std::string("{\"step\":\"") + (s.kind == step_kind::put_file ? "put_file" : "replace_file") +
             "\",\"file\":" + json_string(s.file) + ",\"path\":" + json_or_null(s.path) +
             ",\"folder\":" + json_or_null(s.folder) +
             ",\"folders\":" + (s.folders.empty() ? std::string("null") : json_folders(s.folders)) +
             ",\"from\":" + json_or_null(s.from) + ",\"version\":" + json_or_null(s.version) + "," +
             (s.versioned ? need : std::string("\"required\":null")) + ",\"bits\":32,\"exports\":" + (s.exports.empty() ? std::string("null") : json_list(s.exports)) + "}";
    case step_kind::remove_folder: return "{\"step\":\"remove_folder\",\"path\":" + json_string(s.path) + "}";
    case step_kind::set_default_dll_directories:
      return format("{\"step\":\"set_default_dll_directories\",\"flags\":%u}", s.flags);
    case step_kind::load_first: return "{\"step\":\"load_first\",\"files\":" + json_list(s.files) + "}";
  }
  return "null";
}

std::string ways_json(const fix_advice& f, const first_call& m) {
  std::string o = "[";
  for (size_t w = 0; w < f.ways.size(); ++w) {
    o += w ? ",[" : "[";
    for (size_t i = 0; i < f.ways[w].size(); ++i) o += (i ? "," : "") + step_json(f.ways[w][i], m);
    o += "]";
  }
  return o + "]";
}

std::string file_fields(const first_call& m, int l) {
  if (l < 0) return "\"library\":null,\"version\":null,\"bits\":null";
  const library_file& f = m.library_files[static_cast<size_t>(l)];
  return "\"library\":" + json_string(f.facts.path) +
         ",\"version\":" + (f.version_known ? json_string(version_text(f.major, f.minor)) : std::string("null")) +
         ",\"bits\":" + (f.facts.image == image_kind::wide ? "64" : f.facts.image == image_kind::dll ? "32" : "null");
}

// The fields of each kind, without the braces around them.
std::string kind_fields(const fix_advice& f, const first_call& m) {
  const candidate* k = f.candidate >= 0 ? &m.candidates[static_cast<size_t>(f.candidate)] : nullptr;
  const registry_line* l = f.registry >= 0 ? &m.registry[static_cast<size_t>(f.registry)] : nullptr;
  const installed_version* v = f.version >= 0 ? &m.installed[static_cast<size_t>(f.version)] : nullptr;
  const std::string need = needed(m.needs);
  const std::string product = json_string(std::string("HKLM\\") + product_key_name);
  switch (f.kind) {
    case fix_kind::dropped_entry: {
      const entry_line& e = m.entries[static_cast<size_t>(f.entry)];
      return "\"entry\":" + json_string(e.name) + ",\"null_reason\":\"" + null_reason_name(e.why) + "\"";
    }
    case fix_kind::stub_left_unbound: return "\"entry\":" + json_string(m.entries[static_cast<size_t>(f.entry)].name);
    case fix_kind::preloaded_refused:
      return "\"library\":" + json_string(m.probes.back().file) + ",\"version\":" +
             json_string(version_text(m.preloaded_version.major, m.preloaded_version.minor)) + "," + need;
    case fix_kind::entry_missing: return entry_missing_arguments(f, m) + "," + need;
    case fix_kind::default_version_unusable: return value_at(*l) + ",\"version_keys\":" + json_list(m.version_keys);
    case fix_kind::bin_unusable: return value_at(*l);
    case fix_kind::other_variant: return other_variant_arguments(f, m);
    case fix_kind::install_version: {
      const std::string used = l ? utf8_of(l->data.substr(0, l->data.find('\0'))) : std::string();
      return (k ? library_at(*k) : std::string("\"library\":null,\"version\":null")) +
             ",\"default_version\":" + json_or_null(used) + ",\"key\":" +
             json_string(std::string("HKLM\\") + product_key_name + "\\" + m.keys.defined) + "," + need;
    }
    case fix_kind::set_default_version:
      return "\"key\":" + product + ",\"value\":" + json_string(default_version_value) +
             ",\"from\":" + json_or_null(m.keys.default_text) + ",\"to\":" + json_string(v ? v->name : "") + "," +
             file_fields(m, v ? v->taken : -1) + "," + need;
    case fix_kind::replace_refused: return library_at(*k) + "," + need;
    case fix_kind::provide_import:
      return "\"library\":" + json_string(k->located) + ",\"import\":" + json_string(k->missing_import) +
             ",\"folders\":" + json_folders(k->import_searched) + ",\"beside\":" + json_or_null(k->import_beside);
    case fix_kind::replace_unloadable:
      return "\"library\":" + json_string(k->located) + ",\"failure\":\"" + load_failure_name(k->failure) + "\"";
    case fix_kind::library_will_not_start:
      return file_fields(m, f.file) + ",\"cause\":\"" +
             (k && k->record_unreadable ? "version_record_unreadable" : k ? load_failure_name(k->failure) : "other") +
             "\"" + format(",\"error\":%u,", k ? k->error : 0u) + need;
    case fix_kind::library_imports_missing_entry: {
      const std::string path = f.file >= 0 ? m.library_files[static_cast<size_t>(f.file)].facts.path : m.library;
      std::vector<std::string> entries;
      for (const damaged_import& d : m.damaged_imports)
        if (_stricmp(d.file.c_str(), path.c_str()) == 0) entries.push_back(d.library + "!" + d.entry);
      return file_fields(m, f.file) + ",\"imports\":" + json_list(entries) + "," + need;
    }
    case fix_kind::detach_hangs: return file_fields(m, f.file) + "," + need;
    case fix_kind::module_imports_out_of_reach: {
      std::vector<std::string> names;
      for (const module_import& i : m.module_imports)
        if (i.reach == import_reach::out_of_reach) names.push_back(i.library);
      return "\"imports\":" + json_list(names) + format(",\"flags\":%u", m.host.default_directories);
    }
    case fix_kind::bin_entry_unexpanded: {
      const installed_entry& e = v->entries[static_cast<size_t>(f.bin_entry)];
      return "\"key\":" + json_string(v->bin_key) + ",\"value\":" + json_string(bin_value) +
             format(",\"entry\":%d", f.bin_entry + 1) + ",\"text\":" + json_string(e.text) +
             ",\"expanded\":" + json_string(e.folder);
    }
    case fix_kind::bin_folder_missing:
    case fix_kind::put_in_bin_folder:
      if (!v || f.bin_entry < 0) return need;
      return "\"key\":" + json_string(v->bin_key) + ",\"value\":" + json_string(bin_value) +
             format(",\"entry\":%d", f.bin_entry + 1) +
             ",\"folder\":" + json_string(v->entries[static_cast<size_t>(f.bin_entry)].folder) + "," + need;
    case fix_kind::library_path_is_folder: return "\"path\":" + json_string(k->located) + "," + need;
    case fix_kind::bin_entry_too_long: {
      const bin_entry& e = l->bin[static_cast<size_t>(f.bin_entry)];
      return "\"key\":" + json_string(l->key) + ",\"value\":" + json_string(l->value) +
             format(",\"entry\":%d,\"length\":%u,\"longest\":%u,", f.bin_entry + 1, static_cast<unsigned>(e.length),
                    static_cast<unsigned>(longest_candidate_directory)) +
             "\"text\":" + json_string(e.text) + "," + need;
    }
    case fix_kind::keys_only_in_64bit_view:
    case fix_kind::keys_without_bin: return "\"key\":" + product + "," + need;
    case fix_kind::install_runtime:
    case fix_kind::install_library:
    case fix_kind::none: break;
  }
  return need;
}

}  // namespace

std::string fix_arguments(const fix_advice& f, const first_call& m) {
  return "{" + kind_fields(f, m) + ",\"ways\":" + ways_json(f, m) + "}";
}

const char* folder_role_name(folder_role r) {
  switch (r) {
    case folder_role::program: return "program";
    case folder_role::dll_directory: return "dll_directory";
    case folder_role::added: return "added";
    case folder_role::system: return "system";
    case folder_role::system16: return "system16";
    case folder_role::windows: return "windows";
    case folder_role::working: return "working";
    case folder_role::path: break;
  }
  return "path";
}

const char* fix_kind_name(fix_kind k) {
  switch (k) {
    case fix_kind::dropped_entry: return "dropped_entry";
    case fix_kind::preloaded_refused: return "preloaded_refused";
    case fix_kind::entry_missing: return "entry_missing";
    case fix_kind::default_version_unusable: return "default_version_unusable";
    case fix_kind::bin_unusable: return "bin_unusable";
    case fix_kind::other_variant: return "other_variant";
    case fix_kind::install_version: return "install_version";
    case fix_kind::replace_refused: return "replace_refused";
    case fix_kind::provide_import: return "provide_import";
    case fix_kind::replace_unloadable: return "replace_unloadable";
    case fix_kind::bin_entry_too_long: return "bin_entry_too_long";
    case fix_kind::put_in_bin_folder: return "put_in_bin_folder";
    case fix_kind::keys_only_in_64bit_view: return "keys_only_in_64bit_view";
    case fix_kind::keys_without_bin: return "keys_without_bin";
    case fix_kind::install_runtime: return "install_runtime";
    case fix_kind::install_library: return "install_library";
    case fix_kind::module_imports_out_of_reach: return "module_imports_out_of_reach";
    case fix_kind::library_will_not_start: return "library_will_not_start";
    case fix_kind::library_imports_missing_entry: return "library_imports_missing_entry";
    case fix_kind::detach_hangs: return "detach_hangs";
    case fix_kind::set_default_version: return "set_default_version";
    case fix_kind::bin_entry_unexpanded: return "bin_entry_unexpanded";
    case fix_kind::bin_folder_missing: return "bin_folder_missing";
    case fix_kind::library_path_is_folder: return "library_path_is_folder";
    case fix_kind::stub_left_unbound: return "stub_left_unbound";
    case fix_kind::none: break;
  }
  return "none";
}

const char* still_name(still_condition c) {
  switch (c) {
    case still_preload: return "preload";
    case still_dll_directory: return "dll_directory";
    case still_host_dir: return "host_dir";
    case still_host_cwd: return "host_cwd";
    case still_path: return "path";
    case still_default_directories: return "default_dll_directories";
    case still_call: break;
  }
  return "call";
}

const char* call_fix_name(call_fix k) {
  switch (k) {
    case call_fix::binding_failed: return "binding_failed";
    case call_fix::library_crashed: return "library_crashed";
    case call_fix::module_crashed: return "module_crashed";
    case call_fix::crashed_elsewhere: return "crashed_elsewhere";
    case call_fix::no_return: return "no_return";
    case call_fix::other_status: return "other_status";
    case call_fix::ended_early: return "ended_early";
    case call_fix::exit_after: return "exit_after";
    case call_fix::module_imports_out_of_reach: return "module_imports_out_of_reach";
    case call_fix::library_will_not_start: return "library_will_not_start";
    case call_fix::end_hangs: return "end_hangs";
    case call_fix::version_record_unreadable: return "version_record_unreadable";
    case call_fix::missing_import_called: return "missing_import_called";
    case call_fix::none: break;
  }
  return "none";
}
