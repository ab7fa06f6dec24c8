// The --call report: see call_render.h.
#include "explain/render/call_render.h"
#include "explain/render/quote.h"
#include "explain/render/render.h"
#include "explain/render/words.h"
#include "program/program_layout.h"

std::string call_text(const std::string& dll, const std::string& version, const child_end& end, const call_outcome& o) {
  const call_part& c = end.record.call;
  std::string out = "module   " + shown(dll) + "\nfile     " + words::file_version(version) + "\n";
  out += "call     " + words::call_heading() + "\n";
  if (c.stage == stage_none)
    out += "  call     " + words::call_not_made() + "\n";
  else
    out += "  block    before " + hex_bytes(c.block_before, sizeof c.block_before) + "\n";
  if (c.stage == stage_returned) {
    out += "  block    after  " + hex_bytes(c.block_after, sizeof c.block_after) + "\n";
    out += "  status   bytes " + hex_bytes(c.block_after + REQUEST_STATUS, 4) + format(": status %d\n", o.status);
    out += format("  return   code %d\n", c.return_code);
  } else if (c.stage != stage_none) {
    out += "  return   " + words::call_no_return() + "\n";
  }
  if (c.boxes) {
    out += "  box      " + words::call_box_heading(c.box_caption, c.box_style) + "\n" + box_lines(c.box_text);
    if (c.boxes > 1) out += "           " + words::call_more_boxes(c.boxes - 1) + "\n";
  }
  if (end.record.fault.kind) out += "  crash    " + words::fault_text(end.record.fault) + "\n";
  if (end.timed_out)
    out += "  exit     " + words::call_stopped() + "\n";
  else
    out += format("  exit     code %d (0x%08X)\n", end.exit_code, static_cast<uint32_t>(end.exit_code));
  return out + "\nverdict  " + words::call_verdict(o, c, end.record.fault, end.exit_code) + "\n";
}

std::string call_json(const std::string& dll, const std::string& version, const child_end& end, const call_outcome& o) {
  const call_part& c = end.record.call;
  const child_fault& f = end.record.fault;
  const bool returned = c.stage == stage_returned;
  std::string j = "{\"module\":" + json_string(dll) + ",\"file_version\":" + json_or_null(version) + ",\"call\":{";
  j += "\"block_before\":" + (c.stage == stage_none ? std::string("null") : json_string(hex_bytes(c.block_before, 16)));
  j += std::string(",\"entered\":") + json_bool(c.stage != stage_none) + ",\"returned\":" + json_bool(returned);
  if (returned)
    j += ",\"block_after\":" + json_string(hex_bytes(c.block_after, 16)) +
         ",\"status_bytes\":" + json_string(hex_bytes(c.block_after + REQUEST_STATUS, 4)) +
         format(",\"status\":%d,\"return_code\":%d", o.status, c.return_code);
  else
    j += ",\"block_after\":null,\"status_bytes\":null,\"status\":null,\"return_code\":null";
  if (c.boxes)
    j += ",\"box\":{\"text\":" + json_string(c.box_text) + ",\"caption\":" + json_string(c.box_caption) +
         format(",\"style\":%u,\"shown\":false,\"count\":%u}", c.box_style, c.boxes);
  else
    j += ",\"box\":null";
  if (f.kind)
    j += format(",\"crash\":{\"code\":%u,\"address\":%u,", f.code, f.address) +
         "\"module\":" + (f.module_base ? json_string(f.module) : std::string("null")) +
         format(",\"offset\":%u,", f.module_base ? f.address - f.module_base : 0) + "\"text\":" +
         json_string(words::fault_text(f)) + "}";
  else
    j += ",\"crash\":null";
  j += std::string(",\"timed_out\":") + json_bool(end.timed_out);
  j += end.timed_out ? std::string(",\"child_exit_code\":null") : format(",\"child_exit_code\":%d", end.exit_code);
  j += "},\"verdict\":" + json_string(words::call_verdict(o, c, f, end.exit_code)) + format(",\"exit_code\":%d}", o.exit_code);
  return j + "\n";
}
