// braxilon-explain's report: what the watch saw, put in the order a person
// reads it (loaded libraries, registry, candidate files, selector, library
// bound, each entry, verdict), as text or as one JSON document.
#pragma once
#include <string>
#include <vector>
#include "explain/module_file.h"

// What the tool did before the module ran, for the report's head.
struct run_setting {
  std::string dll;      // the module's full path
  std::string hklm;     // the key HKLM is mapped onto, or empty
  std::string preload;  // the library loaded first as given, or empty
  std::string preload_file;  // and the file it was loaded from
};

// One bound entry: index into file.stubs and whether its call ended in `exit`.
struct bound_entry {
  int stub;
  bool ended;
  const void* target;  // where the stub jumps after its binding (null: not rewritten)
};

// Prints the report to stdout; returns the exit code (0 all bound to a
// run-time library, 1 otherwise).
int print_report(const run_setting& run, const module_file& file, const std::vector<bound_entry>& entries, bool json);

// printf's text of fmt, at most 511 characters.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// s as a JSON string, quotes included, escaped as the report escapes its own.
std::string json_string(const std::string& s);
