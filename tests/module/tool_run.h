// Running braxilon-explain.exe as a child process of a test, and reading
// what it printed: its report's lines, the failure box in them, and the
// string values of its JSON document.
#pragma once
#include <string>
#include <vector>

struct tool_run {
  int code;
  std::string out, err;
};

// Runs braxilon-explain.exe of the build with args and returns its exit
// code and output (a test failure when it cannot start or does not end
// within a minute).
tool_run run_tool(const std::vector<std::string>& args);

// Checks that run was refused as bad use: exit code 2, nothing on the
// output, one line on the error stream that holds says.
void expect_bad_use(const tool_run& run, const std::string& says);
// text's lines, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// The first line that begins with start, or "".
std::string line_starting(const std::vector<std::string>& lines, const std::string& start);
// The text of the first box printed, put together from its "           | " lines.
std::string box_text(const std::vector<std::string>& lines);
// The JSON string values of every "name": field, in order, unescaped.
std::vector<std::string> json_strings(const std::string& doc, const std::string& name);
// The raw value of the first "name": field that is not a string (a number,
// true, false, null, or "" when there is none).
std::string json_value(const std::string& doc, const std::string& name);
