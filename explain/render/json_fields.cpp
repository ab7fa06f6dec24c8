// The JSON report's shared parts and names: see json_fields.h.
#include "explain/render/json_fields.h"
#include "binding/binding_layout.h"
#include "binding/candidate_directory.h"
#include "binding/version_rule.h"
#include "binding/text.h"
#include "binding/version_text.h"
#include "explain/observe/loader_names.h"
#include "explain/text/quote.h"
#include "explain/render/words.h"

std::string json_document_head() {
  return format("\"format\":%d,\"tool\":{\"name\":\"braxilon-explain\",\"version\":", json_format) +
         json_string(words::tool_version()) + "}";
}

std::string json_windows(const windows_facts& w, bool wow64) {
  return "{\"version\":" + json_or_null(w.version) + ",\"architecture\":" + json_or_null(w.architecture) +
         ",\"process\":\"x86\",\"wow64\":" + json_bool(wow64) + "}";
}

const char* version_rule_name(uint8_t rule) {
  if (!version_rule_reads_version(rule)) return "any";
  const bool newer = rule & RULE_AT_LEAST, older = rule & RULE_AT_MOST;
  return newer && older ? "at_least_and_at_most" : newer ? "at_least" : older ? "at_most" : "exact";
}

const char* selector_rule_name(uint8_t flags) {
  const bool s = selector_passes(flags, selector_s), m = selector_passes(flags, selector_m);
  return s && m ? "either" : s ? "S_only" : m ? "M_only" : "neither";
}

// The library files the module takes: its base name with each letter its flags pass.
std::string required_file_list(const binding_needs& n) {
  std::vector<std::string> files;
  for (char letter : {selector_s, selector_m})
    if (selector_passes(n.selector_flags, letter)) files.push_back(rts_base_letters + std::string(1, letter) + library_extension);
  return json_list(files);
}

std::string json_requirements(const binding_needs& n) {
  return format("{\"selector_flags\":%u,\"version_rule\":%u,\"version\":", n.selector_flags, n.version_rule) +
         json_string(version_text(n.required_major, n.required_minor)) +
         format(",\"module_flags\":%u,", static_cast<unsigned>(n.module_flags)) + "\"text\":" + json_string(words::accepts(n)) +
         ",\"sentence\":" + json_string(words::requirement_clause(n, false)) + ",\"rule\":\"" +
         version_rule_name(n.version_rule) + "\",\"variants\":\"" + selector_rule_name(n.selector_flags) +
         "\",\"files\":" + required_file_list(n) + "}";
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
  o += ",\"program_folder\":" + json_string(h.program_folder) + ",\"program_folder_is_host\":" + json_bool(h.program_folder_is_host);
  o += ",\"cwd\":" + json_string(h.cwd) + ",\"cwd_is_host\":" + json_bool(h.cwd_is_host);
  return o + ",\"search\":" + json_list(folder_paths(search)) + ",\"search_folders\":" + json_folders(search) + "}";
}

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
         version_rule_name(n.version_rule) + "\",\"files\":" + required_file_list(n) + "}";
}

std::string value_at(const registry_line& l) {
  return "\"key\":" + json_string(l.key) + ",\"value\":" + json_string(l.value) +
         format(",\"length\":%u,\"room\":%u,\"fit\":\"", l.length, l.room) + text_fit_name(l.fit) + "\"";
}

std::string library_at(const candidate& k) {
  return "\"library\":" + json_string(k.file.empty() ? k.located : k.file) +
         ",\"version\":" + (k.version.read ? json_string(version_text(k.version.major, k.version.minor)) : "null");
}

std::string entry_missing_arguments(const fix_advice& f, const first_call& m) {
  std::vector<std::string> names;
  for (int e : f.entries) names.push_back(m.entries[static_cast<size_t>(e)].name);
  std::string o = "\"library\":" + json_string(m.library) + ",\"entries\":" + json_list(names) + ",\"object_support\":";
  if (f.object_support < 0) return o + "null";
  const candidate& oo = m.candidates[static_cast<size_t>(f.object_support)];
  return o + "{\"asked\":" + json_string(oo.asked) + ",\"file\":" + json_or_null(oo.file) +
         ",\"searched\":" + json_bool(searched_name(oo.asked)) + ",\"found\":" + json_bool(f.object_support_found) + "}";
}

std::string other_variant_arguments(const fix_advice& f, const first_call& m) {
  const selector_choice& s = m.selector;
  const char letter = s.letters[0];
  const char other = upper_char(letter) == selector_s ? selector_m : selector_s;
  std::string o = "\"present\":" + json_string(s.other_variant) + ",\"letter\":" + json_string(std::string(1, letter)) +
                  ",\"chosen_by\":\"" + selector_reason_name(s.why) + "\"";
  if (f.registry < 0 || s.why != selector_reason::registry_value) return o + ",\"key\":null,\"value\":null,\"text\":null,\"to\":null";
  const registry_line& l = m.registry[static_cast<size_t>(f.registry)];
  return o + ",\"key\":" + json_string(l.key) + ",\"value\":" + json_string(l.value) + ",\"text\":" + json_string(s.value_text) +
         ",\"to\":" + json_string(std::string(1, other));
}

}  // namespace

std::string fix_arguments(const fix_advice& f, const first_call& m) {
  const candidate* k = f.candidate >= 0 ? &m.candidates[static_cast<size_t>(f.candidate)] : nullptr;
  const registry_line* l = f.registry >= 0 ? &m.registry[static_cast<size_t>(f.registry)] : nullptr;
  const std::string need = needed(m.needs);
  switch (f.kind) {
    case fix_kind::dropped_entry: {
      const entry_line& e = m.entries[static_cast<size_t>(f.entry)];
      return "{\"entry\":" + json_string(e.name) + ",\"null_reason\":\"" + null_reason_name(e.why) + "\"}";
    }
    case fix_kind::preloaded_refused:
      return "{\"library\":" + json_string(m.probes.back().file) + ",\"version\":" +
             json_string(version_text(m.preloaded_version.major, m.preloaded_version.minor)) + "," + need + "}";
    case fix_kind::entry_missing: return "{" + entry_missing_arguments(f, m) + "," + need + "}";
    case fix_kind::default_version_unusable:
      return "{" + value_at(*l) + ",\"version_keys\":" + json_list(m.version_keys) + "}";
    case fix_kind::bin_unusable: return "{" + value_at(*l) + "}";
    case fix_kind::other_variant: return "{" + other_variant_arguments(f, m) + "}";
    case fix_kind::install_version: {
      const std::string used = utf8_of(l->data.substr(0, l->data.find('\0')));
      return "{" + library_at(*k) + ",\"default_version\":" + json_string(used) + ",\"key\":" +
             json_string(std::string("HKLM\\") + product_key_name + "\\" +
                         version_text(m.needs.required_major, m.needs.required_minor)) +
             "," + need + "}";
    }
    case fix_kind::replace_refused: return "{" + library_at(*k) + "," + need + "}";
    case fix_kind::provide_import:
      return "{\"library\":" + json_string(k->located) + ",\"import\":" + json_string(k->missing_import) +
             ",\"folders\":" + json_folders(k->import_searched) + "}";
    case fix_kind::replace_unloadable:
      return "{\"library\":" + json_string(k->located) + ",\"failure\":\"" + load_failure_name(k->failure) + "\"}";
    case fix_kind::bin_entry_too_long: {
      const bin_entry& e = l->bin[static_cast<size_t>(f.bin_entry)];
      return "{\"key\":" + json_string(l->key) + ",\"value\":" + json_string(l->value) +
             format(",\"entry\":%d,\"length\":%u,\"longest\":%u,", f.bin_entry + 1, static_cast<unsigned>(e.length),
                    static_cast<unsigned>(longest_candidate_directory)) +
             "\"text\":" + json_string(e.text) + "," + need + "}";
    }
    case fix_kind::keys_only_in_64bit_view:
    case fix_kind::keys_without_bin:
      return "{\"key\":" + json_string(std::string("HKLM\\") + product_key_name) + "," + need + "}";
    case fix_kind::put_in_bin_folder:
    case fix_kind::install_runtime:
    case fix_kind::install_library:
    case fix_kind::none: break;
  }
  return "{" + need + "}";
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
    case call_fix::none: break;
  }
  return "none";
}
