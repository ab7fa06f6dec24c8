// owrtsglu: composition of the binding failure report's text. Every piece is
// appended with a bound, so that an entry name, a version text or a path of
// any length cuts the text short instead of running past the buffer.
#include "binding/failure_message.h"

#include "binding/binding_layout.h"
#include "binding/version_rule.h"
#include "binding/version_text.h"

namespace {

constexpr char product_name[] = "Quillmere";

// The message being composed: length characters so far, always below size
// (one byte stays free for the terminator).
struct message_sink {
  char* out;
  size_t size;
  size_t length;
};

bool full(const message_sink& sink) { return sink.length + 1 >= sink.size; }

// Appends text up to its NUL or limit characters, whichever comes first.
void append_limited(message_sink& sink, const char* text, size_t limit) {
  if (text == nullptr) return;
  for (size_t i = 0; i != limit && text[i] != '\0' && !full(sink); ++i)
    sink.out[sink.length++] = text[i];
}

void append(message_sink& sink, const char* text) {
  append_limited(sink, text, static_cast<size_t>(-1));
}

void append_char(message_sink& sink, char c) {
  if (!full(sink)) sink.out[sink.length++] = c;
}

void append_version(message_sink& sink, uint8_t major, uint8_t minor) {
  char text[version_text_size];
  format_version_text(text, sizeof text, major, minor);
  append(sink, text);
}

void append_library_file(message_sink& sink, const char* base_name, char selector,
                         const char* tail) {
  append(sink, base_name);
  append_char(sink, selector);
  append(sink, tail);
}

// Entries whose names begin with "WEXO" in any case belong to the
// object-support library. The binder routes on "WEX" alone, so a "WEX" name
// without the "O" is still the main library's. The comparison stops at the
// first mismatch, so it never reads past a shorter name's NUL.
bool names_object_support(const char* name, char (*to_upper)(char)) {
  if (name == nullptr) return false;
  for (unsigned i = 0; oo_base_letters[i]; ++i)
    if (to_upper(name[i]) != oo_base_letters[i]) return false;
  return true;
}

void append_required_version(message_sink& sink, const requirement_facts& facts) {
  if (!version_rule_reads_version(facts.version_rule)) {
    append(sink, "any version");
    return;
  }
  if (facts.version_rule & RULE_AT_LEAST)
    append(sink, "at least ");
  else if (facts.version_rule & RULE_AT_MOST)
    append(sink, "at most ");
  append(sink, "version ");
  append_version(sink, facts.required_major, facts.required_minor);
}

void append_required_files(message_sink& sink, const requirement_facts& facts) {
  const char* const base_name = facts.object_support ? oo_base_letters : rts_base_letters;
  if (facts.selector_flags & SELECTOR_FIXED) {
    append_library_file(sink, base_name, selector_of_flags(facts.selector_flags), ".DLL");
  } else {
    append_library_file(sink, base_name, selector_s, ".DLL or ");
    append_library_file(sink, base_name, selector_m, ".DLL");
  }
}

void append_requirement_clause(message_sink& sink, const requirement_facts& facts) {
  append_required_version(sink, facts);
  append(sink, " of the ");
  append(sink, product_name);
  append(sink, " run-time library ");
  append_required_files(sink, facts);
}

// Composes one part with its own sink, as the public entry points do.
size_t compose_part(void (*part)(message_sink&, const requirement_facts&), const requirement_facts& facts, char* out,
                    size_t size) {
  if (size == 0) return 0;
  message_sink sink{out, size, 0};
  part(sink, facts);
  sink.out[sink.length] = '\0';
  return sink.length;
}

}  // namespace

size_t compose_requirement_clause(const requirement_facts& facts, char* out, size_t size) {
  return compose_part(&append_requirement_clause, facts, out, size);
}

size_t compose_required_version(const requirement_facts& facts, char* out, size_t size) {
  return compose_part(&append_required_version, facts, out, size);
}

size_t compose_required_files(const requirement_facts& facts, char* out, size_t size) {
  return compose_part(&append_required_files, facts, out, size);
}

size_t compose_failure_message(const failure_facts& facts, char* out, size_t size) {
  if (size == 0) return 0;
  message_sink sink{out, size, 0};

  const bool object_support = names_object_support(facts.entry_name, facts.to_upper);
  const void* const handle = object_support ? facts.oo_handle : facts.rts_handle;

  append(sink, "Dynamic binding error on run-time entry point ");
  append(sink, facts.entry_name);
  append(sink, "\n\n");

  if ((facts.rts_preloaded && facts.version_rejected) || facts.entry_missing) {
    // A library was accepted or found loaded, but cannot serve the entry.
    append(sink, facts.version_rejected
                     ? "The dynamic binding requirements for this EXE/DLL are incompatible with "
                       "the run-time library that is already loaded\n"
                     : "The entry point was not found in the compatible run-time library that is "
                       "already loaded. An updated version of this run-time library may be "
                       "required\n");
    const char* const path = facts.rts_library_path ? facts.rts_library_path : "unknown";
    // The found version belongs to the main library: it is only named when
    // the report is about that library.
    if (facts.rts_preloaded || (facts.entry_missing && handle == facts.rts_handle)) {
      append(sink, "\nThe run-time library (version ");
      append_version(sink, facts.found_major, facts.found_minor);
      append(sink, ") is already loaded from ");
    } else {
      append(sink, "\nThe run-time library is already loaded from ");
    }
    append(sink, path);
    append(sink, "\n");
  } else {
    append(sink, "An attempt was made to bind to a run-time library for ");
    append(sink, product_name);
    append(sink, " ");
    if (facts.found_via_registry) {
      append(sink, "version ");
      append_limited(sink, facts.version_key_text, failure_version_text_size);
      append(sink, " (using the ");
      append(sink, facts.used_default_version ? "default installed version"
                                              : "defined binding version");
      append(sink, ") ");
    } else {
      append(sink, "(on the system path) ");
    }
    if (facts.version_rejected) {
      append(sink, "but that library is version ");
      append_version(sink, facts.found_major, facts.found_minor);
      append(sink, " and does not meet the necessary dynamic binding requirements\n");
    } else if (facts.found_via_registry) {
      append(sink, "but the library could not be found\n");
    } else {
      append(sink, "but the library could not be found or the product was not installed correctly\n");
    }
  }

  append(sink, "\nThe dynamic binding for this EXE/DLL requires ");
  append_requirement_clause(sink, {facts.selector_flags, facts.version_rule, facts.required_major,
                                   facts.required_minor, object_support});
  append(sink, "\n");

  sink.out[sink.length] = '\0';
  return sink.length;
}
