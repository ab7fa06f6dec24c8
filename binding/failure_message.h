// owrtsglu: the text of the binding failure report, composed from a plain
// record of what the binding state and the binding requirements say. Kept free
// of the platform so that every sentence can be tested in-process: the caller
// gathers the facts (handles, the loaded library's path, the upper-casing of
// single characters) and shows the result.
#pragma once
#include <cstddef>
#include <cstdint>

// The report's own message buffer; every text composed with the module's
// entry names and a path of at most 259 characters fits well within it.
inline constexpr size_t failure_message_size = 900;
// The registry's version texts: at most this many bytes are read.
inline constexpr size_t failure_version_text_size = 20;

struct failure_facts {
  const char* entry_name;        // missing_entry_name, NUL-terminated (null reads as empty)
  char (*to_upper)(char);        // required: one character to upper case (CharUpperA's in the module)
  const void* rts_handle;        // rts_handle and oo_handle: only compared, never used
  const void* oo_handle;
  bool rts_preloaded;
  bool version_rejected;
  bool entry_missing;
  bool found_via_registry;
  bool used_default_version;
  const char* version_key_text;  // failure_version_text_size bytes; the NUL may be missing
  uint8_t found_major;
  uint8_t found_minor;
  const char* rts_library_path;  // file name of the loaded main library; null: "unknown"
  uint8_t selector_flags;        // the binding requirements
  uint8_t version_rule;
  uint8_t required_major;
  uint8_t required_minor;
};

// What the message's last sentence says the module requires, and which
// library files would do: the binding requirements, and whether the report
// is about the object-support library.
struct requirement_facts {
  uint8_t selector_flags;
  uint8_t version_rule;
  uint8_t required_major;
  uint8_t required_minor;
  bool object_support;
};

// The requirement clause that ends the message, after "requires ":
//   "at least version 5.1 of the Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL"
// Its two parts on their own: the version ("at least version 5.1", "any
// version") and the library files ("ZUMRILS.DLL or ZUMRILM.DLL"). Each is
// written into out as compose_failure_message writes its text.
size_t compose_requirement_clause(const requirement_facts& facts, char* out, size_t size);
size_t compose_required_version(const requirement_facts& facts, char* out, size_t size);
size_t compose_required_files(const requirement_facts& facts, char* out, size_t size);

// Composes the report's text into out, at most size bytes, cut short when it
// does not fit and NUL-terminated whenever size is not 0. Returns the number
// of characters written, the terminator not counted.
size_t compose_failure_message(const failure_facts& facts, char* out, size_t size);
