// braxilon-explain's refusals: what the observe stage (the command line,
// the host's set-up, the module's file, the children) will not go on with,
// as a kind and its facts, recorded where it is decided. Each ends the tool
// with exit code 2 and one line; render/words.cpp words them all.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

enum child_fault_kind : uint32_t { fault_none = 0, fault_exception, fault_out_of_memory, fault_aborted };

// What ended a child, when it was its own last resort that did.
struct child_fault {
  uint32_t kind;               // child_fault_kind
  uint32_t code;               // ExceptionCode
  uint32_t address;            // ExceptionAddress
  uint32_t params;             // NumberParameters, at most 2 kept
  uint32_t info[2];            // ExceptionInformation[0..1]
  uint32_t module_base;        // the module holding address; 0: none
  char module[3 * MAX_PATH];   // and its file, in UTF-8
  char stub_library[4096];     // wine_stub_exception: the library and the entry Wine's stub stands for, as
  char stub_entry[4096];       // long as a PE reader takes a name
};

// What Wine raises when a library calls an import its DLL does not export:
// the loader bound it to a stub (on Windows the library would not load).
// Its two parameters point at the DLL's name and the entry's.
inline constexpr uint32_t wine_stub_exception = 0x80000100;

// The facts each kind has, beside it: path, name, other, error, value.
enum class refusal_kind : uint32_t {
  none,
  // The command line.
  option_twice,               // name: the option
  entry_twice,                // name: the entry
  dll_directory_twice,
  flags_unknown,              // name: the value of --default-dll-directories
  unknown_option,             // name: as given
  unexpected_argument,        // name: as given
  needs_value,                // name: the option
  value_outside_code_page,    // name: the option, other: its value, value: the ANSI code page
  program_outside_code_page,  // path: this program, value: the ANSI code page
  no_host_dir,                // path: --host-dir
  no_host_cwd,                // path: --host-cwd
  call_with_entry,
  // The host's set-up.
  hklm_not_opened,            // name: the key below HKEY_CURRENT_USER
  hklm_not_mapped,            // name: the key
  preload_not_loaded,         // path, error
  path_not_set,               // name: the PATH, error
  dll_directory_refused,      // path, error
  no_directory_calls,         // the system lacks AddDllDirectory and SetDefaultDllDirectories
  default_directories_refused,  // value: the flags, error
  host_cwd_refused,           // path, error
  placed_copy_by_hand,
  bind_child_by_hand,
  call_child_by_hand,
  host_dir_not_writable,      // path: the folder, error
  host_dir_copy_not_started,  // path: the folder, error
  host_dir_copy_changed,      // path: the folder; another program took or changed the copy before it started
  host_dir_copy_hung,         // path: the folder, value: its time limit in seconds
  // The module's file, read before anything is loaded.
  cannot_read,                // path, name: the reader's reason
  not_a_dll,                  // path, name: the PE reader's reason
  program_image,              // path
  wide_image,                 // path: a 64-bit image
  not_x86,                    // path: an image for another processor
  corrupt_image,              // path, name: the PE reader's reason
  stub_name_unterminated,     // path
  imports_other_library,      // path, name: the library
  imports_missing_entry,      // path, name: the library, other: the entry
  missing_import,             // path, name: "DLL!function" the module must import
  no_dllinfo_export,          // path
  no_loader_names_table,      // path
  no_stub_section,            // path
  no_stub_for,                // name: the entry
  version_resource_damaged,   // path
  // The children, and what they found.
  cannot_make_record,         // error
  cannot_start_child,         // path: this program, error
  cannot_load,                // path, error
  no_program_export,          // path: it exports no BRAXILON
  stub_not_unbound,           // path, name: the entry
  too_many_events,            // path
  child_crashed,              // path, fault
  child_out_of_memory,        // path
  child_aborted,              // path
  child_hung,                 // path, value: its time limit in seconds
  child_call_hung,            // path, name: what the call that did not come back asked for, value: its limit in seconds
  child_too_long,             // path, value: the limit in seconds
  child_wine_abort,           // path, name: Wine's line
  child_incomplete,           // path, value: its exit code
  // --pid: the command line, and the live process it names.
  pid_not_a_number,           // name: the value given
  pid_with_option,            // name: an option that does not go with --pid
  no_such_process,            // value: the process id
  process_access_denied,      // value: the process id, error
  wide_process,               // value: the process id: a 64-bit process
  no_module_in_process,       // value: the process id
  process_ended,              // value: the process id: it ended before it was read
  process_ended_while_read,   // value: the process id
  process_unreadable,         // value: the process id, error
};

struct refusal {
  refusal_kind kind = refusal_kind::none;
  std::string path = {};   // the file or folder it is about
  std::string name = {};   // an option, a value, an entry, a library, a key, or a reader's own reason
  std::string other = {};  // a second value: the entry a library lacks, the value of an option
  uint32_t error = 0;      // the system's error code
  uint32_t value = 0;      // flags, a code page, seconds, an exit code
  child_fault fault = {};  // child_crashed
};
