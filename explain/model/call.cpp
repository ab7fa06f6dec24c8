// The call in types: see call.h.
#include "explain/model/call.h"
#include <windows.h>
#include <cstring>
#include "program/program_layout.h"

// Turns what was observed of a child process into an outcome, then into advice and report facts.
// judge_call picks one call_result from the child's record, exit code and stop reason.
// facts_of_call takes that outcome, has call_fix_of map it to a call_fix, and then refines the
// advice with details the outcome alone does not carry. Nothing is kept between calls; everything
// comes in through the parameters.
int32_t status_of(const uint8_t* block) {
  int32_t s;
  // Copied bytewise because the block is a plain byte buffer, with no promise that the field is
  // aligned for an int32_t.
  memcpy(&s, block + REQUEST_STATUS, 4);
  return s;
}

// The first test that matches decides, so the order is the ranking of causes. A child with both a
// fault and timed_out set is crashed, and stop call_hung with timed_out is start_up_hung. From the
// status test on, the call is known to have returned: a wrong status with exit code 5 gives
// other_status, and only a right status lets the exit code count.
call_outcome judge_call(const call_part& c, const child_fault& f, bool timed_out, int32_t child_exit, child_stop stop,
                        bool unloadable) {
  const int32_t status = status_of(c.block_after);
  const auto failed = [&](call_result r) { return call_outcome{r, 1, status}; };
  if (unloadable && c.stage == stage_none) return failed(call_result::not_loadable);
  if (f.kind) return failed(call_result::crashed);
  if (c.boxes) return failed(call_result::box);
  if (stop == child_stop::call_hung) return failed(call_result::start_up_hung);
  if (c.stage == stage_returned && stop == child_stop::end_hung) return failed(call_result::end_hung);
  if (timed_out) return failed(call_result::timed_out);
  if (c.stage != stage_returned) return failed(call_result::ended_early);
  if (status != REQUEST_STATUS_VALUE) return failed(call_result::other_status);
  if (child_exit != 0) return failed(call_result::exit_after);
  return {call_result::ok, 0, status};
}

// For a crash, the stub test comes before the module tests, so a call into a named stub gives
// missing_import_called wherever the fault lies. Without a module base, fault_in_module is
// ignored.
call_fix call_fix_of(const call_outcome& o, const child_fault& f, bool fault_in_module) {
  switch (o.result) {
    case call_result::crashed:
      if (f.code == wine_stub_exception && f.stub_entry[0]) return call_fix::missing_import_called;
      return !f.module_base ? call_fix::crashed_elsewhere : fault_in_module ? call_fix::module_crashed : call_fix::library_crashed;
    case call_result::not_loadable: return call_fix::module_imports_out_of_reach;
    case call_result::start_up_hung: return call_fix::library_will_not_start;
    case call_result::end_hung: return call_fix::end_hangs;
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
  const call_part& c = seen.end.record.call;
  facts.fix = call_fix_of(o, f, f.module_base && seen.fault_beside_module);
  // A fault in the module while it read a version record that lies outside its library.
  if (facts.fix == call_fix::module_crashed && c.unreadable_record[0]) facts.fix = call_fix::version_record_unreadable;
  // Copied whatever the outcome; the loop below replaces it when a failed load explains the box.
  facts.hung_load = seen.end.stopped_name;
  // A box after a load whose library is there but would not start: that library, not the binding, is the fault.
  for (uint32_t i = 0; facts.fix == call_fix::binding_failed && i < c.failed_loads && i < most_failed_loads; ++i)
    if (c.failed_load[i].error == ERROR_NOACCESS || c.failed_load[i].error == ERROR_DLL_INIT_FAILED) {
      // Changing the fix also ends the loop, so the first matching load wins: with errors 126,
      // 1114, 998 the second is reported, with start_up_error 1114. The index is also held below
      // most_failed_loads, whatever count the record gives.
      facts.fix = call_fix::library_will_not_start;
      facts.hung_load = c.failed_load[i].asked;
      facts.start_up_error = c.failed_load[i].error;
    }
  facts.runtime_library = c.runtime_library;
  facts.unreadable_record = c.unreadable_record;
  facts.stub_library = f.stub_library, facts.stub_entry = f.stub_entry;
  for (const module_import& i : seen.setup.module_imports)
    if (i.reach == import_reach::out_of_reach) facts.out_of_reach.push_back(i);
  return facts;
}

// An unknown set-up gives false, so false does not prove that the imports are within reach.
bool imports_out_of_reach(const call_observation& seen) {
  if (!seen.setup_known) return false;
  for (const module_import& i : seen.setup.module_imports)
    if (i.reach == import_reach::out_of_reach) return true;
  return false;
}
