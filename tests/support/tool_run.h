// Running braxilon-explain.exe from a test (through tests/support/process.h)
// and reading what it printed: its report's lines, the failure box in them,
// and its JSON document through a real JSON parser.
#pragma once
#include <string>
#include <vector>
#include "support/json.h"

struct tool_run {
  int code;
  std::string out, err;
  unsigned took_ms;
};

// Runs braxilon-explain.exe of the build with args and returns its exit
// code and output (a test failure when it cannot start or does not end
// within timeout_ms; it is stopped then).
tool_run run_tool(const std::vector<std::string>& args, unsigned timeout_ms = 60000);

// Checks that run was refused as bad use: exit code 2, nothing on the
// output, one line on the error stream that holds says.
void expect_bad_use(const tool_run& run, const std::string& says);
// text's lines, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// The first line that begins with start, or "".
std::string line_starting(const std::vector<std::string>& lines, const std::string& start);
// The text of the first box printed, put together from its "           | " lines.
std::string box_text(const std::vector<std::string>& lines);
// The JSON document of a --json run: one line, parsed and checked against
// the schema of a report or of --call (a test failure when it is not one
// valid document that keeps its schema).
json_value report_json(const tool_run& run);
// The text of the first "box" object among the entries, or "".
std::string first_box(const json_value& entries);
// The string field name of every item of an array.
std::vector<std::string> strings_of(const json_value& items, const std::string& name);
