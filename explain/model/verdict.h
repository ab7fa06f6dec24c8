// braxilon-explain's verdict: a pure function of the model. It counts the
// entries, decides which entry's box a first call shows (the only place
// that decides "box shown" against "ends the process without one"), the
// exit code, the one piece of advice for a failure (a fix kind with its
// arguments) and, for a pass, what could still make the program fail.
#pragma once
#include <cstdint>
#include <vector>
#include "explain/model/first_call.h"

// The advice of a failing report, in the order it is chosen.
enum class fix_kind : uint8_t {
  none,
  dropped_entry,             // an entry bound to the null entry: the main library was unloaded under the module
  preloaded_refused,         // the process holds a library the module refuses and never replaces
  entry_missing,             // the accepted library lacks entries
  default_version_unusable,  // "DefaultVersion" is not taken as text, so no version key is found
  bin_unusable,              // "BIN" is not taken as text, so its folders are never searched
  other_variant,             // only the other variant's library is present
  install_version,           // the library of the default installed version was refused: install the version required
  replace_refused,           // a library found first was refused
  provide_import,            // a library file is there, and a library it imports is in none of the folders searched
  replace_unloadable,        // a library file is there but cannot be loaded
  bin_entry_too_long,        // "BIN" was read, nothing in it would do, and an entry was skipped as too long
  put_in_bin_folder,         // "BIN" was read, and nothing in it would do
  keys_only_in_64bit_view,   // the product's keys are only in the 64-bit registry view
  keys_without_bin,          // the product's keys lead to no "BIN" value
  install_runtime,           // nothing of the run-time was found at all
  install_library,           // something was found, nothing would do
  module_imports_out_of_reach,    // the host's search leaves the module's own imports out: it cannot be loaded
  library_will_not_start,         // a library file is there, and its start-up crashes, refuses or hangs, or its
                                  // version record cannot be read
  library_imports_missing_entry,  // the accepted library imports an entry its DLL lacks: Windows would not load it
  detach_hangs,                   // everything binds, and the process does not end: a library's detach
  set_default_version,            // "DefaultVersion" leads nowhere useful, and an installed version would do
  bin_entry_unexpanded,           // a '%' entry of "BIN", skipped, expands to the folder that would do
  bin_folder_missing,             // "BIN" names a folder that does not exist
  library_path_is_folder,         // a folder stands where the library file is named
  stub_left_unbound,              // a stub was neither rewritten nor ended its call: the module's file is damaged
};

// One step of a way to fix the machine, typed, so that it can be done from
// its arguments alone (the JSON report's fix_arguments.ways).
enum class step_kind : uint8_t {
  set_value,                    // key (as the module sees it), value: set to text
  install_version,              // install the run-time of version ("" any the rule takes), as its installer does;
                                // with default_version, then set "DefaultVersion" to it
  put_file,                     // put file (of version, or the requirements; 32-bit; exporting exports) into folder,
                                // or ("" folder) into one of folders; from: a copy of it that is there
  replace_file,                 // put such a file in place of path
  remove_folder,                // remove the folder path
  set_default_dll_directories,  // the host passes flags to SetDefaultDllDirectories instead
  load_first,                   // the host loads files before the module
};

struct fix_step {
  step_kind kind = step_kind::set_value;
  std::string key, value, text;    // set_value
  std::string version;             // install_version, put_file, replace_file: exactly this one; "" the requirements
  bool default_version = false;    // install_version
  std::string file, folder, path, from;
  search_snapshot folders;         // put_file with no folder: any of these
  std::vector<std::string> exports;
  bool versioned = true;           // put_file, replace_file: a main library, which must meet the requirements
  uint32_t flags = 0;              // set_default_dll_directories
  std::vector<std::string> files;  // load_first
};
using fix_way = std::vector<fix_step>;

struct fix_advice {
  fix_kind kind = fix_kind::none;
  int entry = -1;                     // dropped_entry, entry_missing: the (first) entry
  std::vector<int> entries;           // entry_missing: every entry the library lacks, in the order bound
  int candidate = -1;                 // install_version, replace_refused, provide_import, replace_unloadable: the library
  int object_support = -1;            // entry_missing: the object-support library the module asked for; -1 none
  bool object_support_found = false;  // entry_missing: an object-support library was found
  int registry = -1;                  // default_version_unusable, bin_unusable, bin_entry_too_long, install_version:
                                      // the registry line (the value); other_variant: the "Selector" value read, -1 none
  int bin_entry = -1;                 // bin_entry_too_long, bin_entry_unexpanded, bin_folder_missing, bin_unusable:
                                      // the entry of that value (bin_unusable: the one that holds a library taken)
  int file = -1;                      // the library file it is about (first_call::library_files); -1 none
  int version = -1;                   // set_default_version: the installed version to name; bin_*: the version
                                      // whose "BIN" it is (first_call::installed); -1 none
  std::vector<fix_way> ways;          // each way that fixes it, the smaller first
};

// The first step of a fix's first way (the value's new text, the file to
// put), as its advice words it; nullptr when it has none.
inline const fix_step* first_step(const fix_advice& f) {
  return f.ways.empty() || f.ways[0].empty() ? nullptr : &f.ways[0][0];
}

// Besides entries that fail: what keeps a first call from working, or the
// program from ending.
enum class blocker : uint8_t {
  none,
  module_unloadable,  // the module's own imports are out of the host's reach
  binding_stops,      // the binding does not get past a call (first_call::stop)
  windows_refuses,    // the accepted library imports an entry its DLL lacks
  end_hangs,          // the process does not end after the binding
};

// What a passing report cannot rule out: host set-ups the tool did not
// reproduce, each with the option to rerun with.
enum still_condition : uint8_t {
  still_preload = 1,
  still_dll_directory = 2,
  still_host_dir = 4,
  still_host_cwd = 8,
  still_path = 16,                // the host's PATH
  still_default_directories = 32, // SetDefaultDllDirectories and AddDllDirectory
  still_call = 64,                // the run-time library's own code, run only by --call
};

struct verdict {
  int exit_code;   // 0 every entry binds to a run-time library; 1 otherwise
  unsigned total;  // entries bound
  int failures;    // would end the process in the failure report
  int nulls;       // would be dropped (null entry, or not bound)
  int box_entry;   // the entry whose call shows the box; -1 none
  fix_advice fix;
  uint8_t still;   // still_condition bits, for a pass
  blocker blocked = blocker::none;
  int not_reached = 0;  // entries the binding did not get to, when it stops
};

verdict judge(const first_call& m);

// The ways of a fix (model/fix_ways.cpp): what to change, typed, the smaller first.
std::vector<fix_way> ways_of(const fix_advice& f, const first_call& m);
// The library files of the requirements: ZUMRILS.DLL, then ZUMRILM.DLL, as the flags take them.
std::vector<std::string> required_file_names(const binding_needs& n);

// Whether entry e ends the process without showing a box (a failure after
// the one whose box is shown, or one that showed none).
bool ends_without_box(const verdict& v, const first_call& m, size_t e);
