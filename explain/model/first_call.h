// braxilon-explain's model of a first call: what the module did, put in
// types from the observation (model/interpret.cpp), for the verdict and the
// two renderers. It holds names, paths, numbers and enums, never a
// sentence: every sentence is made from it in render/words.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "binding/candidate_directory.h"
#include "binding/registry_text.h"
#include "explain/host/setup.h"
#include "explain/observe/events.h"
#include "explain/observe/module_file.h"

// The version the module went by for a library: its own record, or,
// without one, the version last read before it (the carry-over).
struct version_seen {
  bool read = false;   // the module looked for the record
  bool own = false;    // the library has one
  uint8_t major = 0, minor = 0;
  std::string from;    // without a record: the file whose record it was ("": none read yet)
};

// What the module made of a library it found.
enum class judgement : uint8_t {
  none,                   // nothing (found, neither accepted nor refused)
  accepted,
  refused_version,        // its version does not meet the rule
  refused_variant,        // its selector letter is not the one the module takes
  refused,                // refused, for neither of those (cannot happen with the module's own rules)
  object_support_loaded,  // the object-support library, loaded (no version check)
  object_support_found,   // the object-support library, already loaded
};

struct judged {
  judgement kind = judgement::none;
  char letter = 0;  // refused_variant: the library's letter
};

// Whether the module refused the library: for its version, its variant, or else.
inline bool refused(judgement j) {
  return j == judgement::refused_version || j == judgement::refused_variant || j == judgement::refused;
}

// Why a library was looked for among those loaded and found there.
struct probe {
  std::string name, file;
  bool found;
};

// Why a library the module asked the loader for did not load.
enum class load_failure : uint8_t {
  none,
  not_found,       // 126
  bad_image,       // 193
  import_missing,  // 127: an entry it imports is missing
  access_denied,   // 5
  init_failed,     // 1114: its start-up code refused (its DllMain returned FALSE)
  other,
  start_up_crashed,  // 998: its start-up code faulted
  start_up_hung,     // its start-up code did not end: the binding was stopped at this load
  is_folder,         // 5, and a folder stands where the file is named
};

// With not_found: what the loader's search says.
enum class not_found_reason : uint8_t {
  imports_missing,    // the file is there: a library it imports is missing
  in_no_folder,       // a bare or relative name in none of the folders searched
  folder_missing,     // the folder named does not exist
  folder_lacks_file,  // the folder exists without the file
};

struct candidate {
  std::string asked;     // the name given to the loader or looked for
  bool loaded_probe = false;  // looked for among loaded libraries (object-support library)
  bool object_support = false;
  std::string file;      // the file it came from, empty when not found
  uint32_t error = 0;    // the load's error (126 for a probe that found nothing)
  uint32_t handle = 0;
  version_seen version;
  judged outcome;
  load_failure failure = load_failure::none;
  not_found_reason why = not_found_reason::in_no_folder;
  std::string located;   // a failed load: the file the loader would take, when there is one
  std::string folder;    // folder_missing, folder_lacks_file: the folder named
  std::string leaf;      // folder_lacks_file: the file it lacks
  image_kind image = image_kind::dll;
  uint16_t machine = 0;
  std::string unreadable_why;
  std::string missing_import;  // imports_missing: the library it imports that is in none of the folders
                               // searched ("" when none could be named)
  search_snapshot import_searched;  // missing_import: the folders searched for it, in order
  std::string missing_via;     // missing_import is imported by this library, itself found ("" by the file)
  std::string import_beside;   // a copy of missing_import beside the file, where the loader does not look for it
  bool searched_name = false;  // a bare or relative name, searched along the loader's path
  search_snapshot searched;    // the folders searched for it, in order
  std::string for_entry; // an object-support library: the entry it was asked for
  bool record_unreadable = false;  // its version record lies where nothing can be read: the binding stopped there
  int library_file = -1;       // its file (loaded, or located) among first_call::library_files; -1 none
};

// One entry of the "BIN" value as the module's tokenizer hands it out.
struct bin_entry {
  std::string text;
  size_t length;        // in bytes, as the module's ANSI text has it
  bool overflow;        // longer than the tokenizer takes: handed out empty, tried as blank
  bool tried;           // a library file of this folder was asked of the loader
  candidate_rule rule;  // what the module's candidate rule makes of it
};

enum class key_hint : uint8_t { none, empty_name, only_in_64bit_view, in_neither_view };
enum class value_hint : uint8_t {
  none,
  empty_version,
  default_version_used,
  default_version_without_key,
  version_unusable,          // "Version" not taken as text (registry_text_fit): the module does not use it
  default_version_unusable,  // "DefaultVersion" likewise: no version key is opened from it
  bin_unusable,              // "BIN" likewise: no search list; the loader's standard search only
};

struct registry_line {
  bool is_value = false;
  std::string key, value;  // the key's path; the value's name
  int32_t status = 0;
  uint32_t type = 0, length = 0, room = 0;
  std::string data;
  text_fit fit = text_fit::fits;  // a value read, or longer than its buffer: whether the module takes it as text
  key_hint hint_of_key = key_hint::none;      // a key opened
  value_hint hint_of_value = value_hint::none;  // a value read
  std::vector<bin_entry> bin;  // the BIN value, split as the module splits it
};

// Whether the value is there: the module read it, or it was longer than the
// module's buffer; either way its type and length are known.
bool value_found(const registry_line& l);

// What chose the selector letter.
enum class selector_reason : uint8_t {
  preloaded,       // the library already loaded in the process
  nothing_asked,   // no library file was asked for
  module_flags,    // the module's selector flags
  registry_value,  // the "Selector" value
  both_variants,   // nothing narrowed the search: both were tried
  first_tried,     // only one variant was tried, first
};

struct selector_choice {
  bool accepted = false;       // a main library was accepted
  char letter = 0;             // the accepted library's letter; 0 none
  selector_reason why = selector_reason::nothing_asked;
  std::vector<std::string> probed;  // preloaded: the names looked for, in order
  uint8_t flags = 0;           // module_flags: the module's selector flags
  std::string letters;         // the letters of the main library files asked for, in order
  std::string value_text;      // the "Selector" value as read ("" none)
  std::string value_key;       // and its key
  bool value_chose_nothing = false;
  std::string other_variant;   // a library of the other variant that is present and was not tried
};

enum class entry_bound : uint8_t { main_library, object_support, null_entry, failure, not_bound, not_reached };
enum class null_reason : uint8_t { none, findp_missing, lookup_failed, lock_timeout };

// A look-up of the entry that failed before it was bound.
struct lookup_miss {
  std::string file;     // "" when the library's file is not known
  uint32_t handle;
  std::string version;  // the version the module had for that library, "" none
  uint32_t error;
};

struct entry_line {
  std::string name;
  entry_bound bound = entry_bound::not_bound;
  std::string file;                // where it was found
  std::vector<lookup_miss> misses;
  null_reason why = null_reason::none;
  uint32_t null_error = 0;         // the failed look-up's error
  bool box_seen = false;           // its call showed a box
  std::string box_text, box_caption;
  uint32_t box_style = 0;
  bool searched_again = false;     // its binding looked for the run-time library again
};

// What the module reads of the version keys, and in which order: the key of
// the version it requires (the defined binding version) first, and only
// when that is missing the one "DefaultVersion" names (never, with
// RULE_NO_DEFAULT).
struct version_key_rule {
  std::string defined;             // the required version's text, the key's name ("5.1")
  bool product_key = false;        // the product key is there
  bool defined_there = false;      // the key of that name is
  bool reads_default = true;       // the rule lets it read "DefaultVersion"
  int default_value = -1;          // the "DefaultVersion" line read (m.registry), -1 none
  std::string default_text;        // its text as read ("" none)
  bool default_used = false;       // the module used it
};

// What an installed version is to the module.
enum class version_role : uint8_t {
  defined,          // its key is named after the version required: the module reads it first
  default_version,  // "DefaultVersion" names it, and the module reads it as the defined key is missing
  not_read,         // the module reads another one (or, with the defined key there, never this)
};

// One entry of an installed version's "BIN" value, as the module's tokenizer
// hands it out, and the folder it names.
struct installed_entry {
  std::string text;
  candidate_rule rule = candidate_rule::tried;
  std::string folder;          // the folder it names (for a '%' entry, what the environment makes of it); "" none
  bool expanded = false;       // folder is the environment's expansion of a '%' entry
  bool exists = false;
  std::vector<int> files;      // the library files in it (first_call::library_files)
};

struct installed_version {
  std::string name;            // its key below the product key
  version_role role = version_role::not_read;
  bool has_cobol = false;
  std::string runtime_key;     // the run-time version key the module would open below "COBOL" ("" "COBOL" itself)
  bool has_bin = false;        // that key's "Install" key has a "BIN" value
  std::string bin_key;         // the "Install" key's path, as the module sees it
  std::string bin_text;        // the whole value, up to its first NUL
  uint32_t bin_length = 0, bin_room = 0;
  text_fit bin_fit = text_fit::fits;
  char selector = 0;           // the letter its "Selector" value chooses; 0 none
  std::vector<installed_entry> entries;
  int taken = -1;              // the first library file in its folders that the module would take; -1 none
};

// What a copy of a run-time library is to the module.
enum class file_mark : uint8_t {
  used,             // the main library the module accepted
  used_object_support,  // the object-support library the module loaded or found
  refused,          // loaded, and refused by the module's rules
  not_loadable,     // the loader would not load it (its candidate says why)
  stopped_at,       // the binding stopped at it: a program would not get past it
  not_tried,        // in a folder the module searches, but it did not get to it
  not_read,         // in the folder of an installed version the module does not read
  not_searched,     // in a folder the module does not search for it
};

struct library_file {
  library_file_facts facts;
  bool object_support = false;
  char letter = 0;             // its selector letter, as its name has it
  bool takes = false;          // a 32-bit DLL of the main library whose version the module's rule takes (its letter:
                               // installed_version::taken)
  bool version_known = false;  // its record declares a version: major.minor
  uint8_t major = 0, minor = 0;
  file_mark mark = file_mark::not_searched;
  int candidate = -1;          // the candidate that was this file; -1 none
  int version = -1;            // not_read: the installed version whose folder holds it
};

struct first_call {
  std::string dll;
  std::string file_version;        // "" none
  binding_needs needs;
  bool first_call_order;           // bound in a first call's order (else as --entry named them)
  host_applied host;
  search_snapshot host_search;     // the loader's search for a bare name right after the set-up
  bool dll_directory_exists;
  bool wow64;
  windows_facts windows;
  std::vector<probe> probes;
  version_seen preloaded_version;  // for a probe that found a library
  judged preloaded_outcome;
  std::vector<registry_line> registry;
  int keys_opened = 0, keys_closed = 0;
  std::vector<candidate> candidates;
  selector_choice selector;
  std::string library;             // the accepted main library's file, "" none
  std::vector<entry_line> entries;
  std::vector<std::string> version_keys;  // the keys below the product key
  binding_stop stop;               // where the binding was stopped, at a call a program does not get past
  int stop_candidate = -1;         // the candidate it stopped at (the load, or the library whose record it read)
  int stop_entry = -1;             // the entry being bound then
  bool end_hung = false;           // the process did not end once the binding was over (a library's detach)
  std::vector<module_import> module_imports;    // the module's own, as the loader resolves them in the set-up
  std::vector<damaged_import> damaged_imports;  // of the libraries the module loaded
  version_key_rule keys;
  std::vector<installed_version> installed;  // the versions below the product key
  std::vector<library_file> library_files;   // every copy of a run-time library found
};

// The observation in types: the module's file as read, the bind order
// (positions in file.stubs) and the observation of the child.
first_call interpret(const std::string& dll, const module_file& file, const std::vector<int>& order,
                     bool first_call_order, const observation& seen);
