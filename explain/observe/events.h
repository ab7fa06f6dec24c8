// braxilon-explain's observation: what the report's child saw while the
// module bound its entries under the watch, as typed events in order, the
// loader's search at each library load, and the facts about files taken
// right after binding. The child encodes it into its record; the parent
// decodes it (trusting none of it) and hands it to the model.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "explain/host/setup.h"

// Why the loader searches a folder for a bare or relative name.
enum class folder_role : uint8_t { program, dll_directory, added, system, system16, windows, working, path };

struct searched_folder {
  std::string path;  // without its final '\'
  folder_role role;
  bool repeated;     // searched already, earlier in the same search
};
using search_snapshot = std::vector<searched_folder>;

enum class event_kind : uint8_t { probe, load, unload, lookup, key_open, value_read, key_close, box, exit_call };

// A library asked for: looked for among those loaded (probe), loaded, or unloaded.
struct library_call {
  std::string asked;   // the name given (probe, load)
  uint32_t handle;     // the module returned (probe, load) or given (unload); 0: none
  uint32_t error;      // a failed load's last error; an unload's result (1 done)
  std::string file;    // the handle's file at the call
  int32_t search;      // load: index of the loader's search at that moment; -1 none
};

// An entry looked up in a library.
struct lookup_call {
  std::string name;
  uint32_t library;   // the handle given
  bool found;
  uint32_t error;     // last error of a failed look-up
  std::string file;   // the library's file at the call
  bool has_version;   // the version record was found: its bytes below
  uint8_t major, minor;
  bool record_unreadable = false;  // the version record was found, at record_address, where nothing can be read
  uint32_t record_address = 0;
};

// A key opened, a value read or a key closed.
struct registry_call {
  std::string name;   // the sub-key or value name as asked
  std::string path;   // the key's path as the module sees it ("HKLM\..."): opened, read or closed
  int32_t status;
  uint32_t type, length, room;  // a value: its type, the length given back, the buffer's size
  std::string data;             // a value's bytes as read
};

struct box_call {
  std::string text, caption;
  uint32_t style;
};

struct event {
  event_kind kind;
  int32_t entry;  // position in the bind order of the entry being bound; -1 before the first
  library_call library;
  lookup_call lookup;
  registry_call registry;
  box_call box;
  int32_t exit_code = 0;
};

// Where a stub went, read from its bytes after its binding.
enum class stub_end : uint8_t { not_rewritten, harmless_target, elsewhere };

struct bound_stub {
  bool ended;      // its call ended in `exit`
  stub_end end;
};

// The image a file holds, for a library the loader refused (error 193).
enum class image_kind : uint8_t { unreadable, not_pe, wide, other_machine, program, dll };

// A failed load, looked at after binding.
struct load_fact {
  uint32_t event;        // index of the load (or probe) event
  std::string located;   // the file the loader would take for the name: the first folder of its search that
                         // holds it, or the path itself; "" when there is none
  bool folder_exists;    // the named folder exists (a name with a folder part)
  image_kind image;      // for a located file
  uint16_t machine;      // its machine field (other_machine)
  std::string why;       // unreadable: why it cannot be read
  std::string missing_import;  // error 126 on a located file: a library it imports that is in none of
                               // the load's search folders and not loaded ("" none found)
  bool located_is_folder = false;  // a folder stands where the file is named
  std::string missing_via = "";    // missing_import is imported by this library, itself imported ("" by the file)
  std::string import_beside = "";  // a copy of missing_import beside the file, where the loader does not look
};

// Where the report's child stopped the binding, at a call a program would
// not get past.
enum class stop_kind : uint8_t {
  none,
  start_up_hung,             // a load whose library's start-up did not end (found by a first run, which was stopped)
  version_record_unreadable, // a version record the module would fault reading
};

struct binding_stop {
  stop_kind kind = stop_kind::none;
  int32_t event = -1;    // the load or look-up event it stopped at
  uint32_t limit_s = 0;  // start_up_hung: the limit the load passed
};

// How the loader would resolve one of the module's own imports for the
// module, in the host's set-up.
enum class import_reach : uint8_t {
  always_loaded,  // KERNEL32 and the libraries below it: in every process
  loaded_first,   // the host loads it first (a preload)
  in_folder,      // in a folder of the loader's search
  out_of_reach,   // none of those: a host that has not loaded it cannot load the module
};

struct module_import {
  std::string library;
  import_reach reach = import_reach::out_of_reach;
  std::string folder;  // in_folder: the folder; loaded_first: the preload's file
};

// An import of a library the module loaded that names an entry its library
// does not export.
struct damaged_import {
  std::string file, library, entry;
};

// --- the inventory (observe/inventory.h) -----------------------------------

// Where a library file's version record lies, read from the file.
enum class version_record_kind : uint8_t {
  none,     // no export qX_QXid
  inside,   // its bytes 88 and 89 are among the image's bytes
  outside,  // it points where the image has no bytes: the module faults reading it
};

// What a library file holds, read from its bytes (observe/library_file.h).
struct library_file_facts {
  std::string path;
  bool exists = false;     // a file is there
  bool is_folder = false;  // a folder is there instead
  image_kind image = image_kind::unreadable;
  uint16_t machine = 0;
  std::string unreadable_why;
  version_record_kind record = version_record_kind::none;
  uint8_t major = 0, minor = 0;        // record inside: what it declares
  uint32_t record_rva = 0;             // record outside: where it points
  std::vector<std::string> exports;    // names
  std::vector<std::string> import_dlls;
};

// A run-time version key below a version's "COBOL" key ("" for "COBOL"
// itself), with its "Install" key's "BIN" value.
struct installed_runtime_key {
  std::string name;
  int32_t install_status = 2;  // opening its "Install" key
  registry_call bin;           // "BIN", read into the module's 260 bytes (status 2: not read)
  std::string whole;           // all of its bytes, when they do not fit
};

struct installed_version_facts {
  std::string name;                 // the version key's name below the product key
  int32_t cobol_status = 2;         // opening its "COBOL" key
  registry_call selector, version;  // "Selector" and "Version" of "COBOL", as the module reads them
  std::vector<installed_runtime_key> runtime_keys;
};

// A folder, and the run-time library files it holds.
struct folder_facts {
  std::string path;   // as named, without a final '\'
  bool exists = false;
  std::vector<library_file_facts> files;  // ZUMRIL<s>.DLL and WEXO<s>.DLL of either letter that are there
                                          // (a file, or a folder in its place)
};

// A "BIN" entry that begins with '%', and what the environment makes of it.
struct expanded_entry {
  std::string entry, expanded;  // expanded "" when the environment leaves it as it is
};

struct inventory_facts {
  bool product_key = false;
  std::vector<installed_version_facts> versions;
  std::vector<folder_facts> folders;  // each once, in the order first named
  std::vector<expanded_entry> expansions;
};

// The system the child runs on.
struct windows_facts {
  std::string version;       // "major.minor.build" as the system reports it
  std::string architecture;  // the system's own processor: "x86", "x64", "arm64", "other"
};

struct file_facts {
  bool wow64 = false;
  windows_facts windows;
  bool dll_directory_exists = false;
  std::string module_version;       // "major.minor.build.revision"; "" none
  bool module_version_damaged = false;  // the module's version resource cannot be read as one
  std::vector<load_fact> loads;
  std::vector<uint32_t> keys_in_64bit_view;  // key_open events whose key is there in the 64-bit view
  std::vector<std::string> present;          // library files found for the other-variant question
  std::vector<std::pair<uint32_t, std::string>> files_now;  // handles looked up in, with their files after binding
  search_snapshot final_search;     // the loader's search once binding is over
  std::vector<std::string> version_keys;  // the keys below the product key, as the module sees HKLM
  std::vector<module_import> module_imports;    // in the order of the module's import table
  std::vector<damaged_import> damaged_imports;  // of the libraries the module loaded
  inventory_facts inventory;
};

struct observation {
  host_applied host;
  search_snapshot host_search;             // right after the set-up, before the module's load
  std::vector<search_snapshot> searches;   // referred to by load events
  std::vector<event> events;
  std::vector<bound_stub> stubs;           // in bind order, as far as the binding went
  binding_stop stop;                       // where the binding was stopped, if it was
  file_facts facts;
  bool end_hung = false;                   // set by the parent: the child did not end once its record was whole
};

// What the --call child set up and saw of the system, for its report.
struct call_setup {
  host_applied host;
  search_snapshot host_search;
  windows_facts windows;
  bool wow64 = false;
  std::vector<module_import> module_imports;
};
std::string encode_call_setup(const call_setup& s);
bool decode_call_setup(const uint8_t* bytes, size_t size, call_setup* s);

// Whether this is a 32-bit process on 64-bit Windows.
bool running_wow64();

// The system's version and architecture, asked now.
windows_facts windows_now();

// The observation as bytes, and back. decode is false when the bytes are
// not a whole observation.
std::string encode_observation(const observation& o);
bool decode_observation(const uint8_t* bytes, size_t size, observation* o);
// The folder paths of a search, in order.
std::vector<std::string> folder_paths(const search_snapshot& s);
