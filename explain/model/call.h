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
  not_loadable,   // the module's own imports are out of the host's reach: it was not loaded, nor called
  start_up_hung,  // a load of the module did not come back: a library's start-up does not end
  end_hung,       // returned, and the child then did not end: a library's detach does not end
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
  module_imports_out_of_reach,  // the module cannot be loaded in the host's set-up
  library_will_not_start,       // the start-up of a library the module loads does not end
  end_hangs,                    // the process does not end after the call
  version_record_unreadable,    // the module faulted reading a version record outside its library's image
  missing_import_called,        // a library called an import its DLL does not export (Wine's stub)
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
  std::string hung_load;      // library_will_not_start: what the load asked for
  uint32_t start_up_error = 0;  // library_will_not_start: the load's error (998, 1114); 0: it did not return
  std::string runtime_library;     // end_hangs: the main run-time library that was loaded ("" none)
  std::string unreadable_record;   // version_record_unreadable: the library
  std::string stub_library, stub_entry;  // missing_import_called
  std::vector<module_import> out_of_reach;  // module_imports_out_of_reach: the imports
};

// The request block's status field, in native order.
int32_t status_of(const uint8_t* block);
// stop: why the parent stopped the child; unloadable: the module's imports
// are out of the host's reach (the child did not load it).
call_outcome judge_call(const call_part& c, const child_fault& f, bool timed_out, int32_t child_exit,
                        child_stop stop = child_stop::none, bool unloadable = false);
// Whether the set-up leaves one of the module's imports out of reach.
bool imports_out_of_reach(const call_observation& seen);
// The advice for the outcome; fault_in_module: the fault lies in the module itself.
call_fix call_fix_of(const call_outcome& o, const child_fault& f, bool fault_in_module);
// The report's facts: the module's file as read, what the child left, the outcome.
call_facts facts_of_call(const std::string& dll, const module_file& file, const call_observation& seen,
                         const call_outcome& o);
