// The JSON report: see render.h. The same model and verdict as the text
// report, as one document in UTF-8. Each sentence of the text report is
// there as a string field ("line", "words", "why", "verdict", "fix",
// "still"), and each fact beside it as data: enums as names, versions as
// "X.Y" texts, the fix as a kind with its arguments. explain/report.schema.json
// describes every field.
#include "explain/render/json_fields.h"
#include "explain/text/quote.h"
#include "explain/render/render.h"
#include "explain/render/words.h"

namespace {

// Turns the finished model of a first call and its verdict into one JSON document by appending
// text in a fixed order. report_json opens and closes the object; the helpers before it return
// either a complete value or a run of fields, and the caller supplies the commas and braces around
// them. They read the model without changing it. Positions kept in the model, such as those of
// library files, candidates and entries, are resolved here to paths or names, with a negative
// position meaning none. Sentences come from the words functions, and the data beside them from
// the same model.
std::string version_or_null(const version_seen& v) {
  if (!v.read) return "null";
  return json_string(version_text(v.major, v.minor));
}

// Returns the opening fields without the brace in front of them, which report_json adds; the
// result cannot stand alone as JSON.
std::string head(const first_call& m) {
  const binding_needs& n = m.needs;
  std::string o = json_document_head() + ",\"windows\":" + json_windows(m.windows, m.wow64);
  o += ",\"module\":" + json_string(m.dll) + ",\"file_version\":" + json_or_null(m.file_version);
  o += ",\"requirements\":" + json_requirements(n);
  // Only the first preload is named, and the list is checked before its element 0 is read.
  o += ",\"hklm\":" + json_or_null(m.host.hklm) +
       ",\"preload\":" + (m.host.preloads.empty() ? "null" : json_string(m.host.preloads[0].file));
  return o;
}

// What the module made of a library it found: a refusal's reason, the
// version it went by and the rule that refused it.
std::string refusal(const judged& j, const version_seen& v, const binding_needs& n) {
  // An outcome that is no refusal gives null, so callers can pass any judgement without testing it
  // first.
  if (!refused(j.kind)) return "null";
  const char* reason = j.kind == judgement::refused_version ? "version" : j.kind == judgement::refused_variant ? "variant" : "other";
  // A variant refusal names the rule from selector_flags. The other refusals, the reason "other"
  // among them, name the version rule.
  const std::string rule = j.kind == judgement::refused_variant ? json_string(selector_rule_name(n.selector_flags))
                                                                : json_string(version_rule_name(n.version_rule));
  return std::string("{\"reason\":\"") + reason + "\",\"version\":" + version_or_null(v) + ",\"rule\":" + rule + "}";
}

// Writes one object for each probed name. The model keeps a single preloaded version and outcome,
// so each probe that was found reports the same ones.
std::string loaded(const first_call& m) {
  std::string o = "[";
  for (size_t i = 0; i < m.probes.size(); ++i) {
    const probe& p = m.probes[i];
    o += std::string(i ? "," : "") + "{\"name\":" + json_string(p.name) + ",\"found\":" + json_bool(p.found);
    // A version that was read but is not the library's own gives "version" as "none", while
    // "counts_as" carries the version the module went by. If none was read, both are null. A probe
    // that was not found ends after "found":false.
    if (p.found)
      o += ",\"file\":" + json_string(p.file) +
           ",\"version\":" + (m.preloaded_version.read && !m.preloaded_version.own ? json_string("none") : version_or_null(m.preloaded_version)) +
           ",\"counts_as\":" + version_or_null(m.preloaded_version) +
           ",\"outcome\":" + json_string(words::judgement(m.preloaded_outcome, m.preloaded_version, m.needs)) +
           ",\"result\":" + json_string(candidate_result_name(m.preloaded_outcome.kind, true)) +
           ",\"refusal\":" + refusal(m.preloaded_outcome, m.preloaded_version, m.needs);
    o += "}";
  }
  return o + "]";
}

// Returns fields that begin with a comma, for registry to append after "key". Which fields appear
// depends on the line: type, length, room and fit need a value that was found, and text or bytes
// need status 0.
std::string value_fields(const registry_line& l) {
  std::string o = ",\"value\":" + json_string(l.value) + format(",\"status\":%d", l.status);
  if (value_found(l))
    o += ",\"type\":" + json_string(words::type_name(l.type)) + format(",\"length\":%u,\"room\":%u", l.length, l.room) +
         ",\"fit\":" + json_string(text_fit_name(l.fit));
  std::string text;
  // The condition of ?: is complete before the chosen branch runs, so text is already filled when
  // utf8_of reads it. Data that is not text is given as hex instead.
  if (l.status == 0)
    o += value_as_text(l.data, &text) ? ",\"text\":" + json_string(utf8_of(text)) : ",\"bytes\":" + json_string(hex_bytes(l.data));
  // The "entries" field is left out altogether when there are none, not written as an empty list.
  if (!l.bin.empty()) {
    o += ",\"entries\":[";
    for (size_t j = 0; j < l.bin.size(); ++j)
      o += std::string(j ? "," : "") + "{\"text\":" + json_string(l.bin[j].text) + ",\"tried\":" + json_bool(l.bin[j].tried) +
           ",\"overflow\":" + json_bool(l.bin[j].overflow) + ",\"rule\":" + json_string(candidate_rule_name(l.bin[j].rule)) +
           ",\"words\":" + json_string(words::bin_entry_words(l.bin[j])) + "}";
    o += "]";
  }
  return o;
}

std::string registry(const first_call& m) {
  std::string o = "[";
  for (size_t i = 0; i < m.registry.size(); ++i) {
    const registry_line& l = m.registry[i];
    o += std::string(i ? "," : "") + "{\"call\":" + (l.is_value ? "\"value\"" : "\"key\"") + ",\"key\":" + json_string(l.key);
    // A line for a key has a status alone; the value fields would have nothing to describe.
    o += l.is_value ? value_fields(l) : format(",\"status\":%d", l.status);
    o += ",\"words\":" + json_or_null(l.is_value ? words::value_words(l) : words::key_words(l)) + "}";
  }
  return o + "]";
}

// Why a failed load failed, as data.
std::string failure_fields(const candidate& k) {
  // There is no failure to explain when a file was found, nor for a probe of loaded modules, where
  // nothing was loaded.
  if (!k.file.empty() || k.loaded_probe) return ",\"failure\":null";
  std::string o = ",\"failure\":{\"kind\":" + json_string(load_failure_name(k.failure));
  // A reason belongs only to the kind not_found; for the other kinds it is null.
  o += ",\"reason\":" + (k.failure == load_failure::not_found ? json_string(not_found_reason_name(k.why)) : "null");
  o += ",\"located\":" + json_or_null(k.located) + ",\"missing_import\":" + json_or_null(k.missing_import);
  // These folders are the ones searched for the missing import, not for the candidate itself, so
  // they are null when no import was missing.
  o += ",\"import_searched\":" + (k.missing_import.empty() ? std::string("null") : json_folders(k.import_searched));
  return o + "}";
}

// Lists the candidates in the model's order. An empty file is the sign that a candidate was not
// found, and it decides between the error fields and those on version and outcome.
std::string candidates(const first_call& m) {
  std::string o = "[";
  for (size_t i = 0; i < m.candidates.size(); ++i) {
    const candidate& k = m.candidates[i];
    o += std::string(i ? "," : "") + "{\"asked\":" + json_string(k.asked) + ",\"how\":" +
         (k.loaded_probe ? "\"loaded\"" : "\"load\"") + ",\"found\":" + json_bool(!k.file.empty());
    if (k.file.empty())
      o += format(",\"error\":%u", k.error) + ",\"words\":" + json_or_null(k.loaded_probe ? "" : words::load_failure(k));
    else
      o += ",\"file\":" + json_string(k.file) + ",\"version\":" + (k.version.own ? version_or_null(k.version) : "null") +
           ",\"counts_as\":" + version_or_null(k.version) +
           ",\"outcome\":" + json_or_null(words::judgement(k.outcome, k.version, m.needs));
    // Without a file there are three results. A probe gives "not_loaded". A load gives "not_found"
    // when the library itself was not there, and "not_loadable" otherwise. That last covers
    // not_found with the reason imports_missing: the library was there, but something it imports
    // was not.
    o += ",\"result\":" + json_string(k.file.empty() ? (k.loaded_probe ? "not_loaded" : k.failure == load_failure::not_found &&
                                                                                                k.why != not_found_reason::imports_missing
                                                                                            ? "not_found"
                                                                                            : "not_loadable")
                                                     : candidate_result_name(k.outcome.kind, false));
    o += ",\"refusal\":" + refusal(k.outcome, k.version, m.needs) + failure_fields(k);
    // Both search fields stay null unless a name was searched for, since a probe of loaded modules
    // looks in no folder. One gives the bare paths, the other the folders as data.
    o += ",\"searched\":" + (k.searched_name && !k.loaded_probe ? json_list(folder_paths(k.searched)) : "null");
    o += ",\"searched_folders\":" + (k.searched_name && !k.loaded_probe ? json_folders(k.searched) : "null");
    o += ",\"for\":" + json_or_null(k.for_entry) + ",\"line\":" + json_string(words::candidate(k, m.needs)) + "}";
  }
  return o + "]";
}

// Writes one object for each entry of the model, in order. The verdict is needed only to place the
// box: it says which entry showed one.
std::string entries(const first_call& m, const verdict& v) {
  std::string o = "[";
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const entry_line& e = m.entries[i];
    o += std::string(i ? "," : "") + "{\"name\":" + json_string(e.name) + ",\"bound\":" + json_string(words::bound(e.bound)) +
         ",\"file\":" + json_or_null(e.bound == entry_bound::failure ? "" : e.file) +
         ",\"not_in\":" + json_or_null(words::not_in(e)) + ",\"searched_again\":" + json_bool(e.searched_again);
    // "why" is present only for a null entry, while "null_reason" and "null_error" are written for
    // all entries and are null where they do not apply. An error of 0 also counts as none.
    if (e.bound == entry_bound::null_entry) o += ",\"why\":" + json_string(words::null_why(e));
    o += ",\"null_reason\":" + (e.bound == entry_bound::null_entry ? json_string(null_reason_name(e.why)) : "null");
    o += ",\"null_error\":" + (e.bound == entry_bound::null_entry && e.null_error ? std::to_string(e.null_error) : "null");
    // The position is compared as a signed number, so a negative box_entry matches no entry. An
    // entry where the run ends without a box gets a null box and a note; the rest have no "box"
    // field.
    if (static_cast<int>(i) == v.box_entry)
      o += ",\"box\":{\"text\":" + json_string(e.box_text) + ",\"caption\":" + json_string(e.box_caption) +
           format(",\"style\":%u}", e.box_style);
    else if (ends_without_box(v, m, i))
      o += ",\"box\":null,\"note\":" + json_string(words::box_note());
    o += "}";
  }
  return o + "]";
}

// The last kind breaks out to the final return, so the function returns a name on every path, even
// for a value outside the enumerators. The name functions below follow the same pattern.
const char* reach_name(import_reach r) {
  switch (r) {
    case import_reach::always_loaded: return "always_loaded";
    case import_reach::loaded_first: return "loaded_first";
    case import_reach::in_folder: return "in_folder";
    case import_reach::out_of_reach: break;
  }
  return "out_of_reach";
}

std::string module_imports(const first_call& m) {
  std::string o = "[";
  for (size_t i = 0; i < m.module_imports.size(); ++i) {
    const module_import& x = m.module_imports[i];
    // The reach name is put between quotes without json_string, because it is one of the fixed
    // names above and has nothing to escape.
    o += std::string(i ? "," : "") + "{\"library\":" + json_string(x.library) + ",\"reach\":\"" + reach_name(x.reach) +
         "\",\"folder\":" + json_or_null(x.folder) + "}";
  }
  return o + "]";
}

const char* role_name(version_role r) {
  switch (r) {
    case version_role::defined: return "defined";
    case version_role::default_version: return "default_version";
    case version_role::not_read: break;
  }
  return "not_read";
}

const char* mark_name(file_mark k) {
  switch (k) {
    case file_mark::used: return "used";
    case file_mark::used_object_support: return "used_object_support";
    case file_mark::refused: return "refused";
    case file_mark::not_loadable: return "not_loadable";
    case file_mark::stopped_at: return "stopped_at";
    case file_mark::not_tried: return "not_tried";
    case file_mark::not_read: return "not_read";
    case file_mark::not_searched: break;
  }
  return "not_searched";
}

const char* image_name(const library_file_facts& f) {
  // Tested before the image kind, so that a folder is called a folder whatever the image field
  // holds.
  if (f.is_folder) return "folder";
  switch (f.image) {
    case image_kind::dll: return "dll";
    case image_kind::wide: return "wide";
    case image_kind::program: return "program";
    case image_kind::other_machine: return "other_machine";
    case image_kind::not_pe: return "not_pe";
    case image_kind::unreadable: break;
  }
  return "unreadable";
}

std::string key_rule(const first_call& m) {
  const version_key_rule& r = m.keys;
  return "{\"defined\":" + json_string(r.defined) + ",\"defined_there\":" + json_bool(r.defined_there) +
         ",\"reads_default\":" + json_bool(r.reads_default) + ",\"default_version\":" + json_or_null(r.default_text) +
         ",\"default_used\":" + json_bool(r.default_used) + ",\"words\":" + json_string(words::key_rule(r, m.needs)) + "}";
}

// Writes each installed version with the Bin text and the entries it was split into. Files are
// stored as positions in m.library_files, so that list must be the one these positions were made
// for.
std::string installed_versions(const first_call& m) {
  std::string o = "[";
  for (size_t i = 0; i < m.installed.size(); ++i) {
    const installed_version& v = m.installed[i];
    o += std::string(i ? "," : "") + "{\"name\":" + json_string(v.name) + ",\"role\":\"" + role_name(v.role) + "\"";
    // Without has_cobol there is no runtime key to name, and without has_bin the whole "bin"
    // object is null.
    o += ",\"runtime_key\":" + (v.has_cobol ? json_string(v.runtime_key) : std::string("null"));
    if (v.has_bin) {
      o += ",\"bin\":{\"key\":" + json_string(v.bin_key) + ",\"text\":" + json_string(v.bin_text) +
           format(",\"length\":%u,\"room\":%u", v.bin_length, v.bin_room) + ",\"fit\":\"" + text_fit_name(v.bin_fit) +
           "\",\"entries\":[";
      for (size_t e = 0; e < v.entries.size(); ++e) {
        const installed_entry& x = v.entries[e];
        std::vector<std::string> files;
        // Negative positions stand for no file and are skipped: files holding -1 and 4 gives a
        // list with one path, that of library file 4.
        for (int f : x.files)
          if (f >= 0) files.push_back(m.library_files[static_cast<size_t>(f)].facts.path);
        // The sentence takes e + 1, as it counts entries from 1 while the vector starts at 0.
        o += std::string(e ? "," : "") + "{\"text\":" + json_string(x.text) + ",\"rule\":\"" + candidate_rule_name(x.rule) +
             "\",\"folder\":" + json_or_null(x.folder) + ",\"expanded\":" + json_bool(x.expanded) +
             ",\"exists\":" + json_bool(x.exists) + ",\"files\":" + json_list(files) +
             ",\"words\":" + json_string(words::installed_entry(static_cast<unsigned>(e + 1), x, m)) + "}";
      }
      o += "]}";
    } else {
      o += ",\"bin\":null";
    }
    // taken is a position too: 0 is the first library file, so the test must be >= 0 and not
    // merely nonzero.
    o += ",\"taken\":" + (v.taken >= 0 ? json_string(m.library_files[static_cast<size_t>(v.taken)].facts.path) : "null") +
         ",\"words\":" + json_string(words::installed(v)) + "}";
  }
  return o + "]";
}

std::string library_files(const first_call& m) {
  std::string o = "[";
  for (size_t i = 0; i < m.library_files.size(); ++i) {
    const library_file& l = m.library_files[i];
    // Two fields of similar name differ here: "version" is the text made from major and minor,
    // while "version_key" follows l.version, a position in m.installed, to that key's name. "bits"
    // is 64 for a wide image, 32 for a dll that is no folder, and null for kinds such as program
    // or not_pe.
    o += std::string(i ? "," : "") + "{\"path\":" + json_string(l.facts.path) + ",\"kind\":\"" +
         (l.object_support ? "object_support" : "main") + "\",\"letter\":" +
         (l.letter ? json_string(std::string(1, l.letter)) : std::string("null")) + ",\"image\":\"" + image_name(l.facts) +
         "\",\"bits\":" + (l.facts.image == image_kind::wide ? "64" : l.facts.image == image_kind::dll && !l.facts.is_folder ? "32" : "null") +
         ",\"version\":" + (l.version_known ? json_string(version_text(l.major, l.minor)) : std::string("null")) +
         ",\"record\":\"" +
         (l.facts.record == version_record_kind::inside ? "inside" : l.facts.record == version_record_kind::outside ? "outside" : "none") +
         "\",\"takes\":" + json_bool(l.takes) + ",\"mark\":\"" + mark_name(l.mark) + "\",\"version_key\":" +
         (l.version >= 0 ? json_string(m.installed[static_cast<size_t>(l.version)].name) : std::string("null")) +
         ",\"line\":" + json_string(words::library_file(l, m)) + "}";
  }
  return o + "]";
}

std::string stop_of(const first_call& m) {
  if (m.stop.kind == stop_kind::none) return "null";
  // The pointer is null when no candidate belongs to the stop, and "library" below tests it before
  // use.
  const candidate* k = m.stop_candidate >= 0 ? &m.candidates[static_cast<size_t>(m.stop_candidate)] : nullptr;
  // The entry's position is checked at both ends, as it may lie past the entries listed; it is
  // then given as null. The library is named by its file, or by the place it was located at when
  // it has no file.
  return std::string("{\"kind\":\"") +
         (m.stop.kind == stop_kind::start_up_hung ? "start_up_hung" : "version_record_unreadable") + "\",\"entry\":" +
         (m.stop_entry >= 0 && static_cast<size_t>(m.stop_entry) < m.entries.size()
              ? json_string(m.entries[static_cast<size_t>(m.stop_entry)].name)
              : std::string("null")) +
         ",\"library\":" + json_or_null(k ? (k->file.empty() ? k->located : k->file) : "") +
         format(",\"limit_s\":%u}", m.stop.limit_s);
}

// Unlike the name functions above, this one returns the quotes as part of the name, because its
// other answer is a bare null and report_json appends either as it is.
const char* blocker_name(blocker b) {
  switch (b) {
    case blocker::module_unloadable: return "\"module_unloadable\"";
    case blocker::binding_stops: return "\"binding_stops\"";
    case blocker::windows_refuses: return "\"windows_refuses\"";
    case blocker::end_hangs: return "\"end_hangs\"";
    case blocker::none: break;
  }
  return "null";
}

std::string still_list(uint8_t still) {
  std::vector<std::string> names;
  // Goes through the eight bits from the lowest. Shifting 128 gives 256, which the cast cuts to 0,
  // and that ends the loop. A still of 5 names the conditions of bits 1 and 4, in that order.
  for (uint8_t bit = 1; bit; bit = static_cast<uint8_t>(bit << 1))
    if (still & bit) names.push_back(still_name(static_cast<still_condition>(bit)));
  return json_list(names);
}

}  // namespace

// Puts the document together. The pieces may be built in any order, since none changes the model,
// but each must be appended with its comma and name.
std::string report_json(const first_call& m, const verdict& v) {
  std::string o = "{" + head(m);
  o += ",\"host\":" + json_host(m.host, m.host_search);
  o += std::string(",\"wow64\":") + json_bool(m.wow64);
  o += ",\"order\":" + json_string(m.first_call_order ? "first call" : "as given");
  o += ",\"loaded\":" + loaded(m) + ",\"registry\":" + registry(m);
  o += format(",\"keys_opened\":%d,\"keys_closed\":%d", m.keys_opened, m.keys_closed);
  o += ",\"version_keys\":" + json_list(m.version_keys);
  o += ",\"module_imports\":" + module_imports(m) + ",\"version_key_rule\":" + key_rule(m) +
       ",\"installed_versions\":" + installed_versions(m) + ",\"library_files\":" + library_files(m);
  o += ",\"candidates\":" + candidates(m);
  // A selector letter of 0 means no letter and is written as null, not as a string holding a null
  // character.
  o += ",\"selector\":{\"letter\":" + (m.selector.letter ? json_string(std::string(1, m.selector.letter)) : "null") +
       ",\"why\":" + json_string(words::selector_why(m.selector)) +
       ",\"reason\":" + json_string(selector_reason_name(m.selector.why)) +
       ",\"other_variant\":" + json_or_null(m.selector.other_variant) + "}";
  o += ",\"library\":" + json_or_null(m.library) + ",\"entries\":" + entries(m, v);
  o += format(",\"counts\":{\"entries\":%u,\"failures\":%d,\"nulls\":%d,\"not_reached\":%d}", v.total, v.failures, v.nulls,
              v.not_reached);
  o += ",\"stop\":" + stop_of(m) + ",\"end_hung\":" + json_bool(m.end_hung) + ",\"blocker\":" + blocker_name(v.blocked);
  // The exit code divides the closing fields into two groups. Nonzero fills the three fix fields
  // and leaves "still" and "still_conditions" null; zero does the reverse, with no fix and the
  // conditions that the result still depends on.
  o += ",\"verdict\":" + json_string(words::verdict(v, m)) +
       ",\"fix\":" + json_or_null(v.exit_code ? words::fix(v.fix, m) : "") +
       ",\"fix_kind\":" + (v.exit_code ? json_string(fix_kind_name(v.fix.kind)) : "null") +
       ",\"fix_arguments\":" + (v.exit_code ? fix_arguments(v.fix, m) : "null") +
       ",\"still\":" + json_or_null(v.exit_code ? "" : words::still(v.still)) +
       ",\"still_conditions\":" + (v.exit_code ? "null" : still_list(v.still));
  return o + format(",\"exit_code\":%d}", v.exit_code) + "\n";
}
