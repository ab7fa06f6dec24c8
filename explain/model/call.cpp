// The call in types: see call.h.
#include "explain/model/call.h"
#include <cstring>
#include "program/program_layout.h"

int32_t status_of(const uint8_t* block) {
  int32_t s;
  memcpy(&s, block + REQUEST_STATUS, 4);
  return s;
}

call_outcome judge_call(const call_part& c, const child_fault& f, bool timed_out, int32_t child_exit) {
  const int32_t status = status_of(c.block_after);
  const auto failed = [&](call_result r) { return call_outcome{r, 1, status}; };
  if (f.kind) return failed(call_result::crashed);
  if (c.boxes) return failed(call_result::box);
  if (timed_out) return failed(call_result::timed_out);
  if (c.stage != stage_returned) return failed(call_result::ended_early);
  if (status != REQUEST_STATUS_VALUE) return failed(call_result::other_status);
  if (child_exit != 0) return failed(call_result::exit_after);
  return {call_result::ok, 0, status};
}

call_fix call_fix_of(const call_outcome& o, const child_fault& f, bool fault_in_module) {
  switch (o.result) {
    case call_result::crashed:
      return !f.module_base ? call_fix::crashed_elsewhere : fault_in_module ? call_fix::module_crashed : call_fix::library_crashed;
    case call_result::box: return call_fix::binding_failed;
    case call_result::timed_out: return call_fix::no_return;
    case call_result::ended_early: return call_fix::ended_early;
    case call_result::other_status: return call_fix::other_status;
    case call_result::exit_after: return call_fix::exit_after;
    case call_result::ok: break;
  }
  return call_fix::none;
}

call_facts facts_of_call(const std::string& dll, const module_file& file, const call_observation& seen,
                         const call_outcome& o) {
  call_facts facts;
  facts.dll = dll;
  facts.version = seen.end.record.module_version;
  facts.needs = file.needs;
  facts.setup_known = seen.setup_known;
  facts.setup = seen.setup;
  facts.fault_export = seen.fault_export;
  facts.fault_export_offset = seen.fault_export_offset;
  const child_fault& f = seen.end.record.fault;
  facts.fix = call_fix_of(o, f, f.module_base && seen.fault_beside_module);
  return facts;
}
