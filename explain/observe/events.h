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
};

struct observation {
  host_applied host;
  search_snapshot host_search;             // right after the set-up, before the module's load
  std::vector<search_snapshot> searches;   // referred to by load events
  std::vector<event> events;
  std::vector<bound_stub> stubs;           // in bind order
  file_facts facts;
};

// What the --call child set up and saw of the system, for its report.
struct call_setup {
  host_applied host;
  search_snapshot host_search;
  windows_facts windows;
  bool wow64 = false;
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
