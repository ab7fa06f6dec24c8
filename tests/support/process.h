// Starting a program from a test: the one way the tests do it, with every
// argument quoted so that the program's C run-time reads it back as given
// (explain/host/command_line.h), its output and error streams kept in files
// (a file rather than a pipe, so that no process that inherits them, as
// Wine's background services may, keeps the reader waiting), and a time
// limit.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

struct process_run {
  bool ran;          // it started and ended within the time limit
  DWORD code;        // its exit code (-2 when it was stopped)
  std::string out, err;
  DWORD took_ms;     // from the start to its end
  DWORD id;          // its process id; 0 when it did not start
};

// Runs exe with args in cwd ("": ours). A wide form for arguments outside
// the ANSI code page.
process_run run_process(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd = "",
                        DWORD timeout_ms = 60000);
process_run run_process(const std::wstring& exe, const std::vector<std::wstring>& args, const std::string& cwd = "",
                        DWORD timeout_ms = 60000);
