// Starting a program from a test: the one way the tests do it, with every
// argument quoted so that the program's C run-time reads it back as given
// (explain/text/command_line.h), its output and error streams kept in files
// (a file rather than a pipe, so that no process that inherits them, as
// Wine's background services may, keeps the reader waiting), and a time
// limit. One start at a time, and our copies of a child's output files are
// closed as soon as it has started: a child started meanwhile would inherit
// them too.
#pragma once
#include <windows.h>
#include <string>
#include <utility>
#include <vector>

struct process_run {
  bool ran;          // it started and ended within the time limit
  DWORD code;        // its exit code (-2 when it was stopped)
  std::string out, err;
  DWORD took_ms;     // from the start to its end
  DWORD id;          // its process id; 0 when it did not start
};

// Text in UTF-8 and in UTF-16, for paths outside the ANSI code page.
std::wstring utf16_of(const std::string& utf8);
std::string utf8_of_utf16(const std::wstring& utf16);
// Removes a folder and everything below it.
void remove_tree(const std::wstring& dir);

// Runs exe with args in cwd ("": ours). A wide form for arguments outside
// the ANSI code page.
process_run run_process(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd = "",
                        DWORD timeout_ms = 60000);
process_run run_process(const std::wstring& exe, const std::vector<std::wstring>& args, const std::string& cwd = "",
                        DWORD timeout_ms = 60000);
process_run run_process(const std::wstring& exe, const std::vector<std::wstring>& args, const std::wstring& cwd,
                        DWORD timeout_ms = 60000);

// The same in steps, for a caller that prepares the process before it runs
// (suspended), runs several at once, or waits for it itself.
struct process_start {
  std::string cwd;             // "": ours
  std::wstring wide_cwd;       // a working directory outside the ANSI code page, over cwd when given
  bool keep_output = true;     // its output and error streams into files, read back by wait_for_process; else ours
  bool inherit = true;         // it inherits our inheritable handles (the output files always)
  bool suspended = false;      // its first thread waits for resume_process
  std::vector<std::pair<std::string, std::string>> environment;  // variables set for it, beside ours
};

struct started_process {
  PROCESS_INFORMATION pi;  // hProcess null when it did not start
  DWORD error;             // then the system's error
  std::string command;     // the command line, for messages
  std::string stem;        // its output files without .out and .err; "" none
  ULONGLONG started;       // GetTickCount64 at the start
};

started_process start_process(const std::string& exe, const std::vector<std::string>& args,
                              const process_start& how = {});
started_process start_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                              const process_start& how = {});
void resume_process(const started_process& p);
// Waits at most timeout_ms (stopping it then, with exit code -2), reads back
// its output and closes everything the start opened.
process_run wait_for_process(started_process& p, DWORD timeout_ms);
