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
};

struct fix_advice {
  fix_kind kind = fix_kind::none;
  int entry = -1;                     // dropped_entry, entry_missing: the (first) entry
  std::vector<int> entries;           // entry_missing: every entry the library lacks, in the order bound
  int candidate = -1;                 // install_version, replace_refused, provide_import, replace_unloadable: the library
  int object_support = -1;            // entry_missing: the object-support library the module asked for; -1 none
  bool object_support_found = false;  // entry_missing: an object-support library was found
  int registry = -1;                  // default_version_unusable, bin_unusable, bin_entry_too_long, install_version:
                                      // the registry line (the value); other_variant: the "Selector" value read, -1 none
  int bin_entry = -1;                 // bin_entry_too_long: the entry of that value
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
};

verdict judge(const first_call& m);

// Whether entry e ends the process without showing a box (a failure after
// the one whose box is shown, or one that showed none).
bool ends_without_box(const verdict& v, const first_call& m, size_t e);
