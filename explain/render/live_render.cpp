// The --pid report: see live_render.h. The text in the order a person
// reads it: the process, its libraries, each copy of the module (its state,
// its message, every entry, its verdict and fix), the boxes on the screen,
// the prediction and how it squares with the process, then the verdict
// and the fix. The JSON holds each sentence beside its facts.
#include "explain/render/live_render.h"
#include "binding/binding_state.h"
#include "explain/observe/loader_names.h"
#include "explain/render/json_fields.h"
#include "explain/render/render.h"
#include "explain/render/words.h"
#include "explain/text/quote.h"

namespace {

struct lines {
  std::string out;
  void add(const std::string& line) { out += line + "\n"; }
  void add(const char* tag, const std::string& rest) { add(std::string(tag) + rest); }
};

const char* end_name(live_end e) {
  switch (e) {
    case live_end::not_bound: return "not_bound";
    case live_end::main_library: return "main_library";
    case live_end::object_support: return "object_support";
    case live_end::other_library: return "other_library";
    case live_end::null_entry: return "null_entry";
    case live_end::failure_entry: return "failure_entry";
    case live_end::module_itself: return "module_itself";
    case live_end::outside: return "outside";
    case live_end::being_rewritten: return "being_rewritten";
    case live_end::unknown: return "unknown";
  }
  return "unknown";
}
constexpr live_end all_ends[] = {live_end::not_bound,     live_end::main_library,  live_end::object_support,
                                 live_end::other_library, live_end::null_entry,    live_end::failure_entry,
                                 live_end::module_itself, live_end::outside,       live_end::being_rewritten,
                                 live_end::unknown};

const char* state_name(stub_state s) {
  switch (s) {
    case stub_state::unbound: return "unbound";
    case stub_state::being_rewritten: return "being_rewritten";
    case stub_state::bound: return "bound";
    case stub_state::unknown: return "unknown";
  }
  return "unknown";
}

const char* fix_name(live_fix_kind k) {
  switch (k) {
    case live_fix_kind::none: return "none";
    case live_fix_kind::replace_refused: return "replace_refused";
    case live_fix_kind::entry_missing: return "entry_missing";
    case live_fix_kind::put_in_program_folder: return "put_in_program_folder";
    case live_fix_kind::put_in_bin_folder: return "put_in_bin_folder";
    case live_fix_kind::library_unloaded: return "library_unloaded";
    case live_fix_kind::lock_not_had: return "lock_not_had";
    case live_fix_kind::rewrite_stopped: return "rewrite_stopped";
    case live_fix_kind::unknown_stub: return "unknown_stub";
    case live_fix_kind::other_build: return "other_build";
  }
  return "none";
}

const char* outcome_name(live_outcome o) {
  switch (o) {
    case live_outcome::not_read: return "not_read";
    case live_outcome::not_yet: return "not_yet";
    case live_outcome::under_way: return "under_way";
    case live_outcome::accepted: return "accepted";
    case live_outcome::refused: return "refused";
    case live_outcome::none_found: return "none_found";
  }
  return "not_read";
}

const char* build_name(layout_match l) {
  switch (l) {
    case layout_match::same_build: return "same";
    case layout_match::other_build: return "other";
    case layout_match::no_build_id: return "no_build_id";
    case layout_match::records_moved: return "records_moved";
  }
  return "other";
}

const char* difference_name(live_difference d) {
  switch (d) {
    case live_difference::none: return "";
    case live_difference::preloaded: return "preloaded";
    case live_difference::search_changed: return "search_changed";
    case live_difference::search_narrowed: return "search_narrowed";
    case live_difference::registry: return "registry";
    case live_difference::other: return "other";
  }
  return "other";
}

// box_stage's values (binding/binding_state.h) by name.
const char* box_stage_name(uint32_t stage) {
  switch (stage) {
    case box_not_started: return "not_started";
    case box_starting: return "starting";
    case box_up: return "up";
    case box_returned: return "returned";
  }
  return "unknown";
}

std::string index_or_null(int i) { return i < 0 ? std::string("null") : std::to_string(i); }

const live_module& module_of(const live_model& m, const live_copy& c) {
  return m.process.modules[static_cast<size_t>(c.module)];
}

// --- text --------------------------------------------------------------------

void copy_text(lines& o, const live_model& m, size_t index) {
  const live_copy& c = m.copies[index];
  const live_module& module = module_of(m, c);
  o.add("\n" + words::live_module_heading(m, index) + ":");
  o.add("  file     ", words::file_version(module.file_version));
  if (module.needs_known) o.add("  requires ", words::requirements(module.needs));
  o.add("  build    ", words::live_build(module.layout));
  const std::vector<std::string> state = words::live_state(m, c);
  for (size_t i = 0; i < state.size(); ++i) o.add(i ? "           " : "  state    ", state[i]);
  if (module.state_read && module.state.report_text_ready) {
    o.add("  message  ", words::live_message_heading());
    o.out += box_lines(module.state.report_text);
  }
  o.add("  Entries, in table order:");
  for (size_t e = 0; e < c.entries.size(); ++e)
    o.add("  entry    ", words::live_entry(m, c, c.entries[e], module.stubs[e]));
  const std::string box = words::live_box_of_copy(m, c);
  if (!box.empty()) o.add("  box      ", box);
  o.add("  verdict  ", words::live_verdict(m, c));
  if (c.exit_code) o.add("  fix      ", words::live_fix(m, c));
}

void prediction_text(lines& o, const live_model& m, const live_prediction& p) {
  o.add("\n" + words::live_prediction_heading());
  if (!p.run) {
    o.add("  made     ", words::live_prediction_not_run(p));
    return;
  }
  o.add("  made     ", words::live_prediction_ran(p));
  if (p.placed_why.kind != refusal_kind::none) o.add("           ", words::live_prediction_without_folder(p));
  o.add("  library  ", words::library(p.model.library));
  o.add("  predicts ", words::verdict(p.judged, p.model));
  if (p.judged.exit_code) o.add("  its fix  ", words::fix(p.judged.fix, p.model));
  o.add("  compare  ", words::live_comparison(m, p));
}

// --- JSON --------------------------------------------------------------------

std::string fix_arguments_json(const live_model& m, const live_copy& c) {
  const live_fix& f = c.fix;
  const bool versioned = f.kind == live_fix_kind::replace_refused || f.kind == live_fix_kind::entry_missing;
  std::vector<std::string> names;
  for (int e : f.entries) names.push_back(c.entries[static_cast<size_t>(e)].name);
  const std::string folder = f.kind == live_fix_kind::replace_refused ? folder_part(f.file) : f.folder;
  return "{\"file\":" + json_or_null(f.file) + ",\"folder\":" + json_or_null(folder) + ",\"key\":" +
         json_or_null(f.kind == live_fix_kind::put_in_bin_folder ? f.key : "") + ",\"version\":" +
         (versioned ? json_string(version_text(f.major, f.minor)) : "null") + ",\"required\":" +
         (f.kind == live_fix_kind::none || !module_of(m, c).needs_known
              ? std::string("null")
              : json_string(words::requirement_clause(module_of(m, c).needs, false))) +
         ",\"for_variant\":" + json_bool(f.for_variant) + ",\"loaded\":" + json_bool(f.loaded) +
         ",\"entries\":" + json_list(names) + ",\"object_support\":" +
         (f.object_support >= 0 ? json_string(m.process.libraries[static_cast<size_t>(f.object_support)].path) : "null") +
         "}";
}

std::string state_json(const live_model& m, const live_copy& c) {
  const live_module& module = module_of(m, c);
  if (!module.state_read) return "null";
  const live_state& s = module.state;
  std::string o = "{\"outcome\":" + json_string(outcome_name(c.outcome));
  o += ",\"main_library\":" + index_or_null(c.main_library) + format(",\"main_handle\":%u", s.rts_handle);
  o += std::string(",\"main_handle_stale\":") + json_bool(c.main_handle_stale);
  o += ",\"object_support_library\":" + index_or_null(c.object_support) + format(",\"object_support_handle\":%u", s.oo_handle);
  o += format(",\"bind_lock\":%u", s.bind_lock);
  o += ",\"rts_base_name\":" + json_string(s.rts_base_name) + ",\"oo_base_name\":" + json_string(s.oo_base_name);
  o += ",\"found_version\":" + json_string(version_text(s.found_major, s.found_minor));
  o += ",\"rts_path\":" + json_string(s.rts_path) + ",\"refused_path\":" + json_string(s.refused_path);
  o += ",\"refused_file\":" + json_or_null(c.refused_file);
  o += ",\"version_key\":" + json_string(s.version_key_text) + ",\"version_value\":" + json_string(s.version_value_text);
  o += std::string(",\"found_via_registry\":") + json_bool(s.found_via_registry) + ",\"rts_preloaded\":" +
       json_bool(s.rts_preloaded) + ",\"version_rejected\":" + json_bool(s.version_rejected) +
       ",\"used_default_version\":" + json_bool(s.used_default_version) + ",\"entry_missing\":" + json_bool(s.entry_missing);
  o += ",\"missing_entry\":" + json_or_null(s.missing_entry);
  o += std::string(",\"report_taken\":") + json_bool(s.report_shown) + ",\"box_stage\":" + json_string(box_stage_name(s.box_stage));
  o += format(",\"box_thread\":%u", s.box_thread) + ",\"second_box_shown\":" + json_bool(s.second_box_shown);
  o += std::string(",\"discovery_in_loader_call\":") + json_bool(s.discovery_loader_calls % 2 != 0);
  o += ",\"report_text\":" + (s.report_text_ready ? json_string(s.report_text) : std::string("null"));
  o += std::string(",\"process_ending\":") + json_bool(s.process_ending) + ",\"entry_guard_active\":" +
       json_bool(s.entry_guard_active);
  return o + ",\"words\":" + json_list(words::live_state(m, c)) + "}";
}

std::string copy_json(const live_model& m, size_t index) {
  const live_copy& c = m.copies[index];
  const live_module& module = module_of(m, c);
  const live_library& l = m.process.libraries[static_cast<size_t>(module.library)];
  std::string o = "{\"path\":" + json_string(l.path) + format(",\"library\":%d", module.library);
  o += ",\"file_version\":" + json_or_null(module.file_version);
  o += ",\"build\":" + json_string(build_name(module.layout)) + ",\"build_words\":" + json_string(words::live_build(module.layout));
  o += ",\"requirements\":" + (module.needs_known ? json_requirements(module.needs) : std::string("null"));
  o += ",\"state\":" + state_json(m, c) + ",\"entries\":[";
  for (size_t e = 0; e < c.entries.size(); ++e) {
    const live_entry& entry = c.entries[e];
    const live_stub& s = module.stubs[e];
    o += std::string(e ? "," : "") + "{\"name\":" + json_string(entry.name) + format(",\"address\":%u", s.address) +
         ",\"bytes\":" + json_string(hex_bytes(s.bytes, sizeof s.bytes)) + ",\"state\":" + json_string(state_name(s.state)) +
         ",\"claim_held\":" + json_bool(s.claim_held) + ",\"end\":" + json_string(end_name(entry.end)) + ",\"target\":" +
         (s.state == stub_state::bound ? std::to_string(s.target) : std::string("null")) +
         ",\"library\":" + index_or_null(entry.library) + ",\"file\":" +
         (entry.library >= 0 ? json_string(m.process.libraries[static_cast<size_t>(entry.library)].path) : "null") +
         ",\"export\":" + json_or_null(entry.export_name) + ",\"in_main_library\":" + json_bool(entry.in_main) +
         ",\"line\":" + json_string(words::live_entry(m, c, entry, s)) + "}";
  }
  o += "],\"counts\":{";
  for (size_t i = 0; i < sizeof all_ends / sizeof *all_ends; ++i)
    o += std::string(i ? "," : "") + "\"" + end_name(all_ends[i]) + "\":" + std::to_string(count_of(c, all_ends[i]));
  o += "},\"box\":" + index_or_null(c.box) + ",\"box_is_report_text\":" + json_bool(c.box_text_is_report);
  o += ",\"verdict\":" + json_string(words::live_verdict(m, c)) +
       ",\"fix\":" + json_or_null(c.exit_code ? words::live_fix(m, c) : "") +
       ",\"fix_kind\":" + json_string(fix_name(c.fix.kind)) + ",\"fix_arguments\":" + fix_arguments_json(m, c);
  return o + format(",\"exit_code\":%d}", c.exit_code);
}

std::string prediction_json(const live_model& m, const live_prediction& p) {
  std::string o = std::string("{\"run\":") + json_bool(p.run);
  o += ",\"line\":" + json_string(p.run ? words::live_prediction_ran(p) : words::live_prediction_not_run(p));
  std::string report = p.run ? report_json(p.model, p.judged) : "null";
  while (!report.empty() && report.back() == '\n') report.pop_back();
  o += ",\"report\":" + report;
  o += std::string(",\"agrees\":") + json_bool(p.run && p.agrees) + ",\"difference\":" + json_string(difference_name(p.difference));
  return o + ",\"words\":" + json_string(p.run ? words::live_comparison(m, p) : "") + "}";
}

}  // namespace

std::string live_text(const live_model& m, const live_prediction& p) {
  const live_process& process = m.process;
  lines o;
  o.add("pid      ", words::live_process(process));
  o.add("program  ", shown(process.program));
  o.add("cwd      ", shown(process.cwd));
  o.add("path     ", words::live_path(process));
  o.add("\nLibraries loaded in the process, in load order:");
  for (const live_library& l : process.libraries) o.add("  library  ", words::live_library(l));
  for (size_t i = 0; i < m.copies.size(); ++i) copy_text(o, m, i);
  o.add("\nBoxes of the process on the screen:");
  if (process.boxes.empty()) o.add("  (none)");
  for (size_t b = 0; b < process.boxes.size(); ++b) {
    bool the_reports = false;
    for (const live_copy& c : m.copies) the_reports = the_reports || c.box == static_cast<int>(b);
    o.add("  box      ", words::live_box(process.boxes[b], the_reports));
    if (process.boxes[b].answered) o.out += box_lines(process.boxes[b].text);
  }
  prediction_text(o, m, p);
  const live_copy& c = m.copies[judged_copy(m)];
  o.add("\nverdict  ", words::live_verdict(m, c));
  if (c.exit_code) o.add("fix      ", words::live_fix(m, c));
  return o.out;
}

std::string live_json(const live_model& m, const live_prediction& p) {
  const live_process& process = m.process;
  std::string o = "{" + json_document_head() + format(",\"pid\":%u", process.pid);
  o += ",\"process\":{\"program\":" + json_string(process.program) + ",\"program_folder\":" +
       json_string(folder_part(process.program)) + ",\"working_directory\":" + json_string(process.cwd) +
       ",\"path\":" + (process.has_path ? json_string(process.path) : std::string("null")) +
       ",\"command_line\":" + json_string(process.command_line) + ",\"wow64\":" + json_bool(process.wow64) + "}";
  o += ",\"libraries\":[";
  for (size_t i = 0; i < process.libraries.size(); ++i) {
    const live_library& l = process.libraries[i];
    o += std::string(i ? "," : "") + "{\"path\":" + json_string(l.path) + format(",\"base\":%u,\"size\":%u", l.base, l.size) +
         ",\"version\":" + (l.has_version ? json_string(version_text(l.major, l.minor)) : std::string("null")) + "}";
  }
  o += "],\"modules\":[";
  for (size_t i = 0; i < m.copies.size(); ++i) o += std::string(i ? "," : "") + copy_json(m, i);
  o += "],\"boxes\":[";
  for (size_t b = 0; b < process.boxes.size(); ++b) {
    const live_box& box = process.boxes[b];
    o += std::string(b ? "," : "") + format("{\"window\":%u,\"thread\":%u", box.window, box.thread) +
         ",\"caption\":" + json_string(box.caption) + ",\"text\":" + (box.answered ? json_string(box.text) : "null") +
         ",\"answered\":" + json_bool(box.answered) + "}";
  }
  o += "],\"prediction\":" + prediction_json(m, p);
  const live_copy& c = m.copies[judged_copy(m)];
  o += ",\"verdict\":" + json_string(words::live_verdict(m, c)) +
       ",\"fix\":" + json_or_null(c.exit_code ? words::live_fix(m, c) : "") + ",\"fix_kind\":" +
       json_string(fix_name(c.fix.kind)) + ",\"fix_arguments\":" + fix_arguments_json(m, c);
  return o + format(",\"exit_code\":%d}", m.exit_code) + "\n";
}
