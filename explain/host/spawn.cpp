// Starting copies of the tool: see spawn.h.
#include "explain/host/spawn.h"
#include <cstdio>
#include <vector>
#include "explain/host/command_line.h"
#include "explain/host/paths.h"
#include "explain/render/words.h"

namespace {

// An inheritable copy of a handle, or null.
HANDLE inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  if (h && h != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

// The placed copy's command line: the same options, every path absolute
// (the copy starts in the host's working directory), and the hidden option
// that names the tool it was copied from.
std::string placed_command(const tool_options& options, const std::string& copy, const std::string& dir) {
  const host_setup& host = options.host;
  std::string line = command_arg(copy);
  const auto add = [&](const char* option, const std::string& value) {
    line += std::string(" ") + option + " " + command_arg(value);
  };
  add("--dll", module_path(options));
  for (const std::string& e : options.entries) add("--entry", e);
  if (options.json) line += " --json";
  if (options.call) line += " --call";
  if (!host.hklm.empty()) add("--hklm", host.hklm);
  for (const std::string& p : host.preloads) add("--preload", p);
  if (host.has_dll_directory) add("--dll-directory", host.dll_directory);
  add("--host-dir", dir);
  if (!host.host_cwd.empty()) add("--host-cwd", full_path(host.host_cwd));
  add(placed_copy_flag, own_program());
  return line;
}

}  // namespace

bool start_tool_process(const std::string& exe, const std::string& command, HANDLE output, HANDLE error_stream,
                        const std::string& cwd, PROCESS_INFORMATION* pi, DWORD* error) {
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(GetStdHandle(STD_INPUT_HANDLE));
  si.hStdOutput = inheritable(output ? output : GetStdHandle(STD_OUTPUT_HANDLE));
  si.hStdError = inheritable(error_stream ? error_stream : GetStdHandle(STD_ERROR_HANDLE));
  fflush(nullptr);
  const BOOL started = CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      cwd.empty() ? nullptr : cwd.c_str(), &si, pi);
  *error = GetLastError();
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h) CloseHandle(h);
  return started != FALSE;
}

int run_from_host_dir(const tool_options& options) {
  const host_setup& host = options.host;
  const std::string dir = without_final_slash(full_path(host.host_dir));
  const std::string copy = dir + "\\braxilon-explain-placed-" + std::to_string(GetCurrentProcessId()) + ".exe";
  if (!CopyFileA(own_program().c_str(), copy.c_str(), TRUE)) {
    fprintf(stderr, "braxilon-explain: %s\n", words::host_dir_not_writable(dir, GetLastError()).c_str());
    return 2;
  }
  PROCESS_INFORMATION pi = {};
  DWORD error = 0;
  const bool started = start_tool_process(copy, placed_command(options, copy, dir), nullptr, nullptr,
                                          host.host_cwd.empty() ? std::string() : full_path(host.host_cwd), &pi, &error);
  DWORD code = 2;
  if (started) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    fprintf(stderr, "braxilon-explain: %s\n", words::host_dir_copy_not_started(dir, error).c_str());
  }
  // The image may stay locked for a moment after the process ends.
  for (int tries = 0; !DeleteFileA(copy.c_str()) && tries < 100; ++tries) Sleep(20);
  return static_cast<int>(code);
}
