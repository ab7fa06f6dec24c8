// braxilon-explain --pid: what a live 32-bit process holds, read from
// outside and only read. The process is opened for querying and reading
// its memory and nothing else: no write, no thread of the tool's in it,
// never suspended. Read are its own set-up from its process parameters
// (program, working directory, PATH), the libraries the loader lists, each
// copy of braxilon.dll with its binding state and every stub, the version
// records of the run-time libraries, and the message boxes on the screen,
// whose text is asked of their window with a time limit. Facts only, as
// typed values: the model judges them and render/words.cpp words them.
//
// The binding state of a stripped module is found through the layout this
// tool was built with (binding/state_symbols.h, written at build time from
// the module's symbols), and only in an image of the same build id; the
// stubs of any build are read through the stub format.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "binding/binding_requirements.h"
#include "binding/stub_format.h"
#include "explain/observe/refusal.h"

// A library of the process, as its loader lists it, in load order.
struct live_library {
  uint32_t base = 0, size = 0;
  std::string path;             // its full path, as the loader has it
  bool has_version = false;     // a run-time library's version record (qX_QXid), read from its image
  uint8_t major = 0, minor = 0;
};

// Whether this tool knows where the module's records lie in the image.
enum class layout_match : uint8_t {
  same_build,     // its build id is the one this tool was built with, and the records are there
  other_build,    // another build id: stubs read through the format only
  no_build_id,    // the image carries none
  records_moved,  // the build id matches but the records are not what that build puts there
};

// Where a bound stub jumps.
enum class live_target : uint8_t {
  none,           // not bound (or not decoded)
  null_entry,     // the module's null entry
  failure_entry,  // the module's failure report
  module_itself,  // somewhere in the module (another build: which of the two is not known)
  library_export, // an export of a loaded library
  library_code,   // into a loaded library, at no export of it
  outside,        // into no loaded library
};

struct live_stub {
  std::string name;
  uint32_t address = 0;
  stub_state state = stub_state::unknown;
  uint8_t bytes[6] = {};
  bool claim_held = false;      // its rewrite claim was held when read
  bool changed = false;         // its bytes changed between the two reads
  uint32_t target = 0;          // bound: the jump's target
  live_target kind = live_target::none;
  int library = -1;             // library_export, library_code: index into live_process::libraries
  std::string export_name;      // library_export
  bool in_main_library = false; // unbound: the main library the module accepted exports its name
};

// The binding state as the module holds it (binding/binding_state.h),
// read from an image of the tool's own build.
struct live_state {
  uint32_t rts_handle = 0, oo_handle = 0, bind_lock = 0;
  std::string rts_base_name, oo_base_name;  // up to their NUL
  uint8_t found_major = 0, found_minor = 0;
  std::string rts_path, refused_path, version_key_text, version_value_text;  // ANSI, in UTF-8
  uint32_t missing_entry_address = 0;
  std::string missing_entry;    // the name at that address, when it lies in the stub table
  bool report_shown = false, process_ending = false;
  uint32_t box_stage = 0;       // box_not_started ... box_returned (binding/binding_state.h)
  uint32_t box_thread = 0;      // the thread that claimed the box; 0 none
  uint32_t discovery_loader_calls = 0;  // odd while discovery is inside a call into the loader
  bool found_via_registry = false, entry_missing = false, rts_preloaded = false, version_rejected = false,
       used_default_version = false;
  bool report_text_ready = false, second_box_shown = false;
  std::string report_text;      // the failure message as the module composed it (ready), in UTF-8
  bool entry_guard_active = false;
  uint32_t entry_guard_thread = 0;
  binding_requirements_record needs = {};
};

// One copy of braxilon.dll.
struct live_module {
  int library = -1;             // index into live_process::libraries
  std::string file_version;     // of its file; "" none
  layout_match layout = layout_match::other_build;
  bool state_read = false;      // layout same_build and the state read
  live_state state;
  binding_requirements_record needs = {};  // the state's, or its file's for another build
  bool needs_known = false;
  bool stubs_found = false;     // the stub section was there
  std::vector<live_stub> stubs; // in table order
};

// A message box of the process (a dialog window) on the screen.
struct live_box {
  uint32_t window = 0, thread = 0;
  std::string caption, text;    // asked of the window, in UTF-8
  bool answered = false;        // its thread answered within the time limit
};

struct live_process {
  uint32_t pid = 0;
  bool wow64 = false;           // a 32-bit process on 64-bit Windows
  std::string program, cwd, command_line;
  bool has_path = false;        // its environment has PATH
  std::string path;
  std::vector<live_library> libraries;
  std::vector<live_module> modules;
  std::vector<live_box> boxes;
};

// The time a box's thread has to answer each question asked of its window.
inline constexpr uint32_t box_answer_ms = 1000;

// Reads the process. False with the refusal: no such process, access
// denied, a 64-bit process, no braxilon.dll in it, it ended before or while
// it was read, or its records could not be read.
bool read_live_process(uint32_t pid, live_process* out, refusal* why);
// Only its program's file, for the tool to know where to run from; the
// same refusals.
bool read_live_program(uint32_t pid, std::string* program, refusal* why);
