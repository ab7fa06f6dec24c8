// braxilon-explain --call in types: what the call did, judged from the
// child's record and its exit code, and the facts and advice of its report.
// Pure functions, so that every outcome can be tested from a made-up record.
#pragma once
#include <cstdint>
#include <string>
#include "explain/observe/child.h"
#include "explain/observe/events.h"
#include "explain/observe/module_file.h"

enum class call_result : uint8_t {
  ok,             // returned with status 4, and the child ended with 0
  crashed,        // the call crashed the child
  box,            // a binding failed: the box, and exit code -1
  timed_out,      // no return within the time limit
  ended_early,    // the child ended before BRAXILON returned
  other_status,   // returned with a status other than 4
  exit_after,     // returned with status 4, but the child then ended with another code
};

struct call_outcome {
  call_result result;
  int exit_code;       // 0 ok, 1 otherwise
  int32_t status;      // the block's status after the call
};

// The advice for a call that failed.
enum class call_fix : uint8_t {
  none,
  binding_failed,     // the box: the report says why the binding fails
  library_crashed,    // a fault in a library other than the module (the run-time library's own code)
  module_crashed,     // a fault in the module
  crashed_elsewhere,  // a fault in no loaded library
  no_return,          // BRAXILON did not return in time
  other_status,       // it returned, but the program's body did not store its status
  ended_early,        // the process ended before BRAXILON returned
  exit_after,         // it returned, and the process then ended with another code
};

// What the --call report says besides the record: the module, the set-up
// the child made, the exported entry nearest below a fault, the advice.
struct call_facts {
  std::string dll, version;
  binding_needs needs;
  bool setup_known = false;   // the child wrote its set-up
  call_setup setup;
  std::string fault_export;   // the export at or below the fault's place in its library; "" none
  uint32_t fault_export_offset = 0;
  call_fix fix = call_fix::none;
};

// The request block's status field, in native order.
int32_t status_of(const uint8_t* block);
call_outcome judge_call(const call_part& c, const child_fault& f, bool timed_out, int32_t child_exit);
// The advice for the outcome; fault_in_module: the fault lies in the module itself.
call_fix call_fix_of(const call_outcome& o, const child_fault& f, bool fault_in_module);
// The report's facts: the module's file as read, what the child left, the outcome.
call_facts facts_of_call(const std::string& dll, const module_file& file, const call_observation& seen,
                         const call_outcome& o);
