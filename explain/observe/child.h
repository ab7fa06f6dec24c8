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

enum class child_mode : uint32_t { bind = 1, call = 2 };

enum child_fault_kind : uint32_t { fault_none = 0, fault_exception, fault_out_of_memory, fault_aborted };

// What ended the child, when it was its own last resort that did.
struct child_fault {
  uint32_t kind;               // child_fault_kind
  uint32_t code;               // ExceptionCode
  uint32_t address;            // ExceptionAddress
  uint32_t params;             // NumberParameters, at most 2 kept
  uint32_t info[2];            // ExceptionInformation[0..1]
  uint32_t module_base;        // the module holding address; 0: none
  char module[3 * MAX_PATH];   // and its file, in UTF-8
};

// The --call child's part (explain/call/).
enum call_stage : uint32_t {
  stage_none = 0,      // the child did not reach the call: it refused its set-up or died
  stage_calling = 1,   // the module is loaded, its box caught, and BRAXILON entered
  stage_returned = 2,  // BRAXILON returned
};

struct call_part {
  uint32_t stage;              // call_stage
  uint32_t boxes;              // MessageBoxA calls of the module
  uint8_t block_before[16];    // the request block as handed to BRAXILON
  uint8_t block_after[16];     // and as it came back (stage_returned)
  int32_t return_code;         // BRAXILON's result (stage_returned)
  uint32_t box_style;          // the first box: its style,
  char box_caption[128];       // caption
  char box_text[1024];         // and text, each cut to fit and terminated
};

inline constexpr uint32_t most_stubs = 1024;

// The record, in memory shared by the two processes: the parent makes it
// zeroed with magic, size, mode and the bind plan set, the child fills it
// in, the parent reads it after the child has ended and trusts none of it.
struct child_record {
  uint32_t magic;               // child_record_magic
  uint32_t size;                // sizeof(child_record)
  uint32_t mode;                // child_mode
  uint32_t complete;            // 1 once the child's observation is whole (bind mode)
  child_fault fault;
  char refusal[1024];           // the child's one line when it refused its set-up
  char module_version[48];      // --call: the module's file version ("" none)
  uint32_t version_damaged;     // --call: 1 when its version resource is damaged
  call_part call;
  uint32_t stub_count;          // bind mode: the stubs to bind, in order,
  uint32_t stubs[most_stubs];   // as RVAs in the module
  uint32_t capacity;            // the bytes behind the record for the observation
  uint32_t length;              // how many the child wrote
};

// How the child ended, as the parent saw it.
struct child_end {
  child_record record;       // a copy, its texts terminated
  std::string observation;   // the bytes the child wrote behind the record: its observation (bind mode), or
                             // its call_setup (call mode)
  std::string output;        // everything it wrote to its output and error streams
  bool timed_out;
  int32_t exit_code;
};

// In the parent: runs the child in mode with the tool's arguments forwarded
// and the stubs to bind, waits at most timeout_ms and gives how it ended.
// False with the line when the child could not be started.
bool run_child(child_mode mode, const std::vector<std::string>& arguments, const std::vector<uint32_t>& stubs,
               uint32_t timeout_ms, child_end* end, std::string* why);

// A line of Wine's own that says it aborted the process, in the child's
// output; "" when there is none.
std::string wine_abort_line(const std::string& output);

// In the child: puts its one line into the record (cut to fit) when it
// refuses its set-up, and gives the exit code that says so, 2.
int child_refuses(child_record& r, const std::string& line);

// In the child: maps the record named by the hidden option and runs the
// mode's work on it. Returns the child's exit code.
int child_main(const tool_options& options, const std::string& dll);
