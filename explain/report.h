// braxilon-explain's report: what the watch saw, put in the order a person
// reads it (loaded libraries, registry, candidate files, selector, library
// bound, each entry, verdict), as text or as one JSON document.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "explain/host_setup.h"
#include "explain/module_file.h"

// What the tool did before the module ran, for the report's head.
struct run_setting {
  std::string dll;    // the module's full path
  host_applied host;  // the host set-up the module ran in
};

// One bound entry: index into file.stubs and whether its call ended in `exit`.
struct bound_entry {
  int stub;
  bool ended;
  const void* target;  // where the stub jumps after its binding (null: not rewritten)
};

// Prints the report to stdout; returns the exit code (0 all bound to a
// run-time library, 1 otherwise).
// first_call_order: the entries were bound in the order of a first call of
// BRAXILON (else as --entry named them).
int print_report(const run_setting& run, const module_file& file, const std::vector<bound_entry>& entries, bool json,
                 bool first_call_order);

// printf's text of fmt, at most 511 characters.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// s in double quotes for the text report, with the bytes below 0x20, 0x7F
// and the quote mark shown as \xNN, so that no value can end a line or a
// quoted text.
std::string shown(const std::string& s);
// A line of a box's text as printed after "| ", or an entry's name from the
// module's stub table: the bytes below 0x20 (but the tab) and 0x7F shown as
// \xNN, so it cannot end the line.
std::string visible(const std::string& s);
// The n bytes at p in hex, two digits each, one blank between them.
std::string hex_bytes(const uint8_t* p, size_t n);
// Prints a failure box's text, one "           | " line per line of it,
// and says so when its last line has no line feed.
void print_box_lines(const std::string& text);
// s as a JSON string, quotes included, escaped as the report escapes its own.
std::string json_string(const std::string& s);
