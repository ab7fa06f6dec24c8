// braxilon-explain --pid: the live process in types, and judged from its own
// facts alone. For each copy of the module: where each entry went, the
// libraries its binding state names, the library it refused and why, the
// box that is its report's, the verdict and one fix. A pure function of
// the observation (observe/live_process.h): names, paths, numbers and
// enums, never a sentence (render/words.cpp words it).
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "explain/model/first_call.h"
#include "explain/model/verdict.h"
#include "explain/observe/live_process.h"
#include "explain/observe/refusal.h"

// Where an entry of a copy went, read from its stub.
enum class live_end : uint8_t {
  not_bound,        // its first call binds it
  main_library,     // into the main run-time library the module accepted
  object_support,   // into the object-support library the module loaded
  other_library,    // into another loaded library
  null_entry,       // the null entry: its calls do nothing
  failure_entry,    // the failure report
  module_itself,    // into the module, another build's: the null entry or the failure report, not known which
  outside,          // into no loaded library
  being_rewritten,  // a rewrite under way, or stopped half-way
  unknown,          // bytes that are no state of a stub
};

struct live_entry {
  std::string name;
  live_end end = live_end::not_bound;
  int library = -1;          // main_library, object_support, other_library: index into live_process::libraries
  std::string export_name;   // the export it jumps to, "" at none
  bool in_main = false;      // not_bound: the main library exports it
};

// The one piece of advice, from the live facts.
enum class live_fix_kind : uint8_t {
  none,
  replace_refused,        // the module refused a library its search found first: replace it
  entry_missing,          // the accepted library lacks entries
  put_in_program_folder,  // the program's search found no library: put one in the program's folder
  put_in_bin_folder,      // the registry's install folders hold none: put one there
  library_unloaded,       // entries dropped: the accepted library was unloaded under the module
  lock_not_had,           // entries dropped: a first call waited for bind_lock in vain
  rewrite_stopped,        // a stub is held in the middle of its rewrite
  unknown_stub,           // a stub's bytes are no state of a stub
  other_build,            // another build: its records are not known to this tool
};

struct live_fix {
  live_fix_kind kind = live_fix_kind::none;
  std::string file;          // replace_refused: the refused file; entry_missing: the library's file
  std::string folder;        // put_in_program_folder: the program's folder
  std::string key;           // put_in_bin_folder: the version key the module read
  uint8_t major = 0, minor = 0;  // replace_refused, entry_missing: the version the module went by
  bool for_variant = false;  // replace_refused: refused for its selector letter, not its version
  bool loaded = false;       // replace_refused: the program loaded it itself, and holds it
  std::vector<int> entries;  // entry_missing, library_unloaded, lock_not_had, rewrite_stopped, unknown_stub
  int object_support = -1;   // entry_missing: the object-support library the module loaded, -1 none
};

// What the copy's binding state says came of discovery.
enum class live_outcome : uint8_t {
  not_read,            // another build, or its records are not where its build puts them
  not_yet,             // no discovery has run: no entry bound yet
  under_way,           // bind_lock is held: discovery (or the choice of the object-support library's file) runs
  accepted,            // a main library is accepted
  refused,             // the library found first was refused
  none_found,          // nothing was found
};

struct live_copy {
  int module = -1;           // index into live_process::modules
  std::vector<live_entry> entries;  // in table order
  live_outcome outcome = live_outcome::not_read;
  int main_library = -1;     // the state's rts_handle, as a library of the process; -1 none
  bool main_handle_stale = false;  // rts_handle is set but names no loaded library
  int object_support = -1;   // the state's oo_handle, likewise
  int preloaded = -1;        // the library found already loaded (rts_preloaded), by its base name
  std::string refused_file;  // refused: the file refused
  bool refused_loaded = false;     // ... and it is still loaded (the program loaded it)
  bool refused_for_variant = false;
  int box = -1;              // index into live_process::boxes: its report's box on the screen
  bool box_text_is_report = false;  // that box's text is the message the module composed
  unsigned counts[10] = {};  // entries by live_end
  int exit_code = 0;         // 0: every entry bound to a run-time library or not bound yet; 1 otherwise
  live_fix fix;
};

struct live_model {
  live_process process;
  std::vector<live_copy> copies;  // one per copy of the module, in load order
  int exit_code = 0;              // the highest of the copies'
};

live_model judge_live(const live_process& p);

// The copy whose verdict and fix the report ends with, and which the
// prediction is made for: the first that fails, else the first.
size_t judged_copy(const live_model& m);

// How the plain report, made with the process's own program folder,
// working directory and PATH, squares with what the process really did.
enum class live_difference : uint8_t {
  none,             // it found the same library first (or none, as the process did)
  preloaded,        // the program loaded the library itself before the module's first call
  search_changed,   // the program's own search found a library first that the prediction's does not
  search_narrowed,  // the program's search left out the folder where the prediction finds one
  registry,         // the process read the product's keys otherwise (its HKEY_LOCAL_MACHINE is not the tool's)
  other,
};

struct live_prediction {
  bool run = false;
  refusal why;                  // not run: why
  refusal placed_why;           // kind none, or why the program's folder is not searched: no copy placed there
  std::vector<std::string> arguments;  // the set-up it was made with, as options
  int copy = -1;                // the copy of the module it is made for, an index into live_model::copies
  first_call model;
  verdict judged;
  bool agrees = false;
  live_difference difference = live_difference::none;
  std::string live_file;        // the main library the process found first: accepted, refused or loaded; "" none
  std::string predicted_file;   // the one the prediction found first; "" none
  bool predicted_role_known = false;
  folder_role predicted_role = folder_role::program;  // where its search found it
};

// Sets agrees, difference and the files of a prediction that was run.
void compare_prediction(const live_model& m, live_prediction* p);

inline unsigned count_of(const live_copy& c, live_end e) { return c.counts[static_cast<unsigned>(e)]; }
