// The --call report: see call_render.h.
#include "explain/render/call_render.h"
#include "explain/render/json_fields.h"
#include "explain/text/quote.h"
#include "explain/render/render.h"
#include "explain/render/words.h"
#include "program/program_layout.h"

// Renders the outcome of one call made in a child process, as lines of text or as a single JSON
// document, both from the same facts, child record and outcome. The stage in the child's record
// decides how much of the request block appears: none if the call was never entered, the block
// before once it was, and the block after with status and return code once it came back. Box,
// crash and time-out are reported whatever the stage. Crash, verdict and fix sentences come from
// shared words functions, so the two forms agree; the JSON adds the fix as data through
// fix_arguments.
std::string call_text(const call_facts& facts, const child_end& end, const call_outcome& o) {
  const call_part& c = end.record.call;
  std::string out = "module   " + shown(facts.dll) + "\nfile     " + words::file_version(facts.version) + "\n";
  out += "call     " + words::call_heading() + "\n";
  if (c.stage == stage_none)
    out += "  call     " + words::call_not_made() + "\n";
  else
    out += "  block    before " + hex_bytes(c.block_before, sizeof c.block_before) + "\n";
  if (c.stage == stage_returned) {
    out += "  block    after  " + hex_bytes(c.block_after, sizeof c.block_after) + "\n";
    // These four bytes are cut out of block_after at REQUEST_STATUS, so they repeat part of the
    // line above beside their value as a number.
    out += "  status   bytes " + hex_bytes(c.block_after + REQUEST_STATUS, 4) + format(": status %d\n", o.status);
    out += format("  return   code %d\n", c.return_code);
  } else if (c.stage != stage_none) {
    out += "  return   " + words::call_no_return() + "\n";
  }
  if (c.boxes) {
    out += "  box      " + words::call_box_heading(utf8_of(c.box_caption), c.box_style) + "\n" + box_lines(utf8_of(c.box_text));
    // The record holds the text of one box and a count of them all: with boxes at 3, one is
    // printed and this line speaks of the other 2.
    if (c.boxes > 1) out += "           " + words::call_more_boxes(c.boxes - 1) + "\n";
  }
  if (end.record.fault.kind)
    out += "  crash    " + words::fault_text(end.record.fault, facts.fault_export, facts.fault_export_offset) + "\n";
  // A child that was stopped gets no exit code line. Otherwise the code is printed signed and as
  // hex, since a crash code is hard to know in decimal: -1073741819 is 0xC0000005.
  if (end.timed_out)
    out += "  exit     " + words::call_stopped() + "\n";
  else
    out += format("  exit     code %d (0x%08X)\n", end.exit_code, static_cast<uint32_t>(end.exit_code));
  out += "\nverdict  " + words::call_verdict(o, c, end.record.fault, end.exit_code) + "\n";
  if (facts.fix != call_fix::none) out += "fix      " + words::call_fix_words(facts, end) + "\n";
  return out;
}

namespace {

// Gives the facts behind the fix sentence as one JSON object whose fields depend on the kind of
// fix. call_json calls it only when there is a fix.
std::string fix_arguments(const call_facts& facts, const child_end& end) {
  const child_fault& f = end.record.fault;
  switch (facts.fix) {
    case call_fix::library_crashed:
    case call_fix::module_crashed:
      // The offset is counted from the library's load address, so it holds wherever the library is
      // loaded: address 0x10001234 with base 0x10000000 gives 0x1234, written in decimal as 4660.
      return "{\"library\":" + json_string(f.module) + format(",\"offset\":%u", f.address - f.module_base) +
             ",\"export\":" + json_or_null(facts.fault_export) +
             (facts.fault_export.empty() ? std::string(",\"export_offset\":null")
                                         : format(",\"export_offset\":%u", facts.fault_export_offset)) +
             "}";
    case call_fix::crashed_elsewhere: return format("{\"address\":%u}", f.address);
    case call_fix::ended_early:
    case call_fix::exit_after: return format("{\"child_exit_code\":%d}", end.exit_code);
    // Read again from the block after the call, because the outcome is not passed in here.
    case call_fix::other_status: return format("{\"status\":%d}", status_of(end.record.call.block_after));
    case call_fix::module_imports_out_of_reach: {
      std::vector<std::string> names;
      for (const module_import& i : facts.out_of_reach) names.push_back(i.library);
      return "{\"imports\":" + json_list(names) + "}";
    }
    // A start_up_error of 0 means there is no error code to give, and is written as null.
    case call_fix::library_will_not_start:
      return "{\"asked\":" + json_string(facts.hung_load) +
             (facts.start_up_error ? format(",\"error\":%u}", facts.start_up_error) : std::string(",\"error\":null}"));
    case call_fix::end_hangs: return "{\"library\":" + json_or_null(facts.runtime_library) + "}";
    case call_fix::version_record_unreadable: return "{\"library\":" + json_string(facts.unreadable_record) + "}";
    case call_fix::missing_import_called:
      return "{\"library\":" + json_string(facts.stub_library) + ",\"entry\":" + json_string(facts.stub_entry) + "}";
    // These kinds carry no arguments and give an empty object. They are listed in place of a
    // default, so a compiler that warns about unhandled enumerators can point out a new kind.
    case call_fix::binding_failed:
    case call_fix::no_return:
    case call_fix::none: break;
  }
  return "{}";
}

}  // namespace

std::string call_json(const call_facts& facts, const child_end& end, const call_outcome& o) {
  const call_part& c = end.record.call;
  const child_fault& f = end.record.fault;
  const bool returned = c.stage == stage_returned;
  std::string j = "{" + json_document_head() + ",\"windows\":" +
                  (facts.setup_known ? json_windows(facts.setup.windows, facts.setup.wow64) : std::string("null"));
  // The host, hklm and wow64 fields depend on setup_known: without it they are null, so that a
  // reader does not take unset values for facts.
  j += ",\"module\":" + json_string(facts.dll) + ",\"file_version\":" + json_or_null(facts.version) +
       ",\"requirements\":" + json_requirements(facts.needs) + ",\"hklm\":" +
       (facts.setup_known ? json_or_null(facts.setup.host.hklm) : std::string("null")) + ",\"host\":" + (facts.setup_known ? json_host(facts.setup.host, facts.setup.host_search) : std::string("null")) +
       ",\"wow64\":" + (facts.setup_known ? json_bool(facts.setup.wow64) : "null") + ",\"call\":{";
  j += "\"block_before\":" + (c.stage == stage_none ? std::string("null") : json_string(hex_bytes(c.block_before, 16)));
  j += std::string(",\"entered\":") + json_bool(c.stage != stage_none) + ",\"returned\":" + json_bool(returned);
  if (returned)
    j += ",\"block_after\":" + json_string(hex_bytes(c.block_after, 16)) +
         ",\"status_bytes\":" + json_string(hex_bytes(c.block_after + REQUEST_STATUS, 4)) +
         format(",\"status\":%d,\"return_code\":%d", o.status, c.return_code);
  else
    j += ",\"block_after\":null,\"status_bytes\":null,\"status\":null,\"return_code\":null";
  // The count includes the box written here, unlike the text report's remark, which counts the
  // further ones. "shown" is a constant because the watch records MessageBoxA and does not show
  // it.
  if (c.boxes)
    j += ",\"box\":{\"text\":" + json_string(utf8_of(c.box_text)) + ",\"caption\":" + json_string(utf8_of(c.box_caption)) +
         format(",\"style\":%u,\"shown\":false,\"count\":%u}", c.box_style, c.boxes);
  else
    j += ",\"box\":null";
  // With no module_base the address lies in no known library: module is null and offset 0, and the
  // absolute address is what remains to go by.
  if (f.kind)
    j += format(",\"crash\":{\"code\":%u,\"address\":%u,", f.code, f.address) +
         "\"module\":" + (f.module_base ? json_string(f.module) : std::string("null")) +
         format(",\"offset\":%u,", f.module_base ? f.address - f.module_base : 0) +
         "\"export\":" + json_or_null(facts.fault_export) +
         (facts.fault_export.empty() ? std::string(",\"export_offset\":null") : format(",\"export_offset\":%u", facts.fault_export_offset)) +
         ",\"text\":" + json_string(words::fault_text(f, facts.fault_export, facts.fault_export_offset)) + "}";
  else
    j += ",\"crash\":null";
  j += std::string(",\"timed_out\":") + json_bool(end.timed_out);
  j += end.timed_out ? std::string(",\"child_exit_code\":null") : format(",\"child_exit_code\":%d", end.exit_code);
  // The first brace closes the "call" object; the fields from here on belong to the document
  // itself.
  j += "},\"verdict\":" + json_string(words::call_verdict(o, c, f, end.exit_code));
  j += ",\"fix\":" + (facts.fix == call_fix::none ? std::string("null") : json_string(words::call_fix_words(facts, end)));
  j += ",\"fix_kind\":" + (facts.fix == call_fix::none ? std::string("null") : json_string(call_fix_name(facts.fix)));
  j += ",\"fix_arguments\":" + (facts.fix == call_fix::none ? std::string("null") : fix_arguments(facts, end));
  // This is the outcome's exit code, not that of the child, which stands in the "call" object as
  // child_exit_code.
  return j + format(",\"exit_code\":%d}", o.exit_code) + "\n";
}
