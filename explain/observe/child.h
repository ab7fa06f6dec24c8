// braxilon-explain's child process: the one process that loads the module
// it is handed. The parent never maps that file. It makes a record in
// memory shared with the child, starts this tool again with the same
// options and a hidden option naming the record, and waits. The child has
// two modes: it binds the module's entries under the watch and writes what
// it saw (the report), or it calls BRAXILON once for real (--call). Either
// way the child catches its own crash, and the parent a hang; the child's
// output is kept and goes to the error stream, so the standard output
// carries only the report, written once it is complete.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>
#include "explain/cli/options.h"
#include "explain/observe/events.h"
#include "explain/observe/module_file.h"
#include "explain/observe/refusal.h"

enum class child_mode : uint32_t { bind = 1, call = 2 };

// The parent's limits. The report's child is stopped for a stall, never for
// the time its binding takes while it goes on: the module's walk of a long
// search list may take many seconds, a library's start-up some too.
inline constexpr uint32_t stall_limit_ms = 6000;      // no call of the module begun or ended, no step of the child's own
inline constexpr uint32_t start_up_limit_ms = 20000;  // one call of the module not come back (a library's start-up in a load)
inline constexpr uint32_t end_limit_ms = 5000;        // the report child's end, once its record is whole
inline constexpr uint32_t report_limit_ms = 300000;   // the report child in all, however it goes on
// The --call child has this long for its call, and this long for its end
// once BRAXILON has returned.
inline constexpr uint32_t call_timeout_ms = 60000;
inline constexpr uint32_t call_end_limit_ms = 10000;

// The --call child's part (observe/call_child.cpp).
enum call_stage : uint32_t {
  stage_none = 0,      // the child did not reach the call: it refused its set-up or died
  stage_calling = 1,   // the module is loaded, its box caught, and BRAXILON entered
  stage_returned = 2,  // BRAXILON returned
};

inline constexpr uint32_t most_failed_loads = 4;

struct call_part {
  uint32_t stage;              // call_stage
  uint32_t boxes;              // MessageBoxA calls of the module
  uint8_t block_before[16];    // the request block as handed to BRAXILON
  uint8_t block_after[16];     // and as it came back (stage_returned)
  int32_t return_code;         // BRAXILON's result (stage_returned)
  uint32_t box_style;          // the first box: its style,
  char box_caption[128];       // caption
  char box_text[1024];         // and text, each cut to fit and terminated
  char unreadable_record[3 * MAX_PATH];  // the library whose version record the module found outside its image ("" none)
  char runtime_library[3 * MAX_PATH];    // once BRAXILON returned: the file of the main run-time library loaded ("" none)
  uint32_t failed_loads;                 // the module's loads that failed, the first most_failed_loads kept:
  struct {
    uint32_t error;
    char asked[520];
  } failed_load[most_failed_loads];
};

inline constexpr uint32_t most_stubs = 1024;

// What a call of the module to the system that the child counts asks.
enum class call_kind : uint32_t { none = 0, load, probe, lookup, registry, other };

// How far the child is, for the parent's limits: the recorders count each
// call of the module before it is made and once it is back, the child its
// own steps once binding is over. The parent reads them while it waits.
struct child_progress {
  volatile uint32_t begun, ended;  // calls of the module
  volatile uint32_t steps;         // the child's own
  volatile uint32_t kind;          // call_kind of the call last begun
  char name[520];                  // what it names (the library asked for), cut to fit and terminated
};

// The child's refusal of its set-up, as the record holds it: its kind and
// facts, each text terminated, in room for the longest path or command-line
// value the system takes (32767 UTF-16 units, at most 3 bytes each in UTF-8).
struct record_refusal {
  uint32_t kind;      // refusal_kind; 0: none
  uint32_t error, value;
  char path[3 * 32768];
  char name[3 * 32768];
};

// The record, in memory shared by the two processes: the parent makes it
// zeroed with magic, size, mode and the bind plan set, the child fills it
// in, the parent reads it after the child has ended and trusts none of it.
struct child_record {
  uint32_t magic;               // child_record_magic
  uint32_t size;                // sizeof(child_record)
  uint32_t mode;                // child_mode
  uint32_t complete;            // 1 once the child's observation is whole (bind mode)
  child_fault fault;
  record_refusal refused;       // why the child refused its set-up
  char module_version[48];      // --call: the module's file version ("" none)
  uint32_t version_damaged;     // --call: 1 when its version resource is damaged
  call_part call;
  uint32_t stub_count;          // bind mode: the stubs to bind, in order,
  uint32_t stubs[most_stubs];   // as RVAs in the module
  child_progress progress;
  uint32_t stop_at_call;        // bind mode: the call of the module (1 the first) at which the child stops the
                                // binding instead of making it, one that would not come back; 0 none
  uint32_t capacity;            // the bytes behind the record for the observation
  uint32_t length;              // how many the child wrote
};

// Why the parent stopped the child.
enum class child_stop : uint8_t {
  none,
  stalled,    // no progress for stall_limit_ms (bind mode), or no return within call_timeout_ms (call mode)
  call_hung,  // one call of the module did not come back within start_up_limit_ms
  end_hung,   // its record whole (bind mode) or BRAXILON returned (call mode), it did not end in time
  too_long,   // report_limit_ms in all
};

// How the child ended, as the parent saw it.
struct child_end {
  child_record record;       // a copy, its texts terminated
  std::string observation;   // the bytes the child wrote behind the record: its observation (bind mode), or
                             // its call_setup (call mode)
  std::string output;        // what it wrote to its output and error streams, the first megabyte
  uint64_t output_dropped = 0;  // the bytes of it after that
  bool timed_out;            // the parent stopped it (stop says why)
  child_stop stop = child_stop::none;
  uint32_t stopped_call = 0;   // call_hung: the call's number (1 the first)
  call_kind stopped_kind = call_kind::none;
  std::string stopped_name;    // and what it named
  int32_t exit_code;
};

// In the parent: runs the child in mode with the tool's arguments forwarded,
// the stubs to bind and the call to stop at (0 none), waits for it within
// the limits above and gives how it ended. False with the refusal when the
// child could not be started.
bool run_child(child_mode mode, const std::vector<std::string>& arguments, const std::vector<uint32_t>& stubs,
               uint32_t stop_at_call, child_end* end, refusal* why);

// In the parent: the child's refusal from its record (kind none: it refused nothing).
refusal refusal_in(const child_record& r);

// In the parent: runs the report's child on the module's stubs in the bind
// order and reads its observation, and what the child printed (the first
// megabyte, and how much more there was). A call of the module that does
// not come back (a library's start-up that hangs) stops the child; the
// binding is then made again and stopped at that call, where the program
// would wait for ever. False with the refusal when the child could not be
// started, refused its set-up, crashed, stalled, was aborted by Wine or left
// its record incomplete, or when the module's version resource is damaged.
bool observe_binding(const std::vector<std::string>& arguments, const std::string& dll, const module_file& file,
                     const std::vector<int>& order, observation* seen, std::string* output, uint64_t* dropped,
                     refusal* why);

// What the parent has of the --call child once it ended: how it ended, the
// set-up it wrote, and, for a fault in a library, the export nearest below
// the fault and whether that library lies in the module's folder.
struct call_observation {
  child_end end;
  bool setup_known = false;   // the child wrote its set-up
  call_setup setup;
  std::string fault_export;   // "" none
  uint32_t fault_export_offset = 0;
  bool fault_beside_module = false;
};

// In the parent: runs the --call child and reads what it left. False with
// the refusal when it could not be started, refused its set-up, or found
// the module's version resource damaged.
bool observe_call(const std::vector<std::string>& arguments, const std::string& dll, call_observation* seen,
                  refusal* why);
// Whether the --call child refused before it had its record, and said why
// on its own error stream (the tool's error stream) already.
bool child_said_why(const child_end& end);

// In the child: puts its refusal into the record when it refuses its
// set-up, and gives the exit code that says so, 2.
int child_refuses(child_record& r, const refusal& why);
// In the child: copies the text (null: none) into a record's field of size
// bytes, cut to fit and terminated.
void copy_cut(char* to, size_t size, const char* text);

// In the child: the record named by the hidden option, mapped; null with
// the refusal when the option was given by hand.
child_record* open_child_record(const tool_options& options, refusal* why);
// In the child: one step of its own work done, for the parent's stall limit.
void child_step();
// In the child: runs the mode's work on the record. Returns the child's exit code.
int child_main(const tool_options& options, const std::string& dll, child_record& record);
