// Starting a program from a test: see process.h.
#include "support/process.h"
#include <atomic>
#include "explain/host/command_line.h"
#include "peimage/pe_view.h"

namespace {

std::atomic<unsigned> runs{0};  // makes the output files of parallel runs apart

HANDLE output_file(const std::string& path) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

std::string read_and_remove(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  DeleteFileA(path.c_str());
  return std::string(bytes.begin(), bytes.end());
}

// Starts the wide command line and waits for it.
process_run run(std::wstring command, const std::string& cwd, DWORD timeout_ms) {
  process_run r = {false, static_cast<DWORD>(-2), "", "", 0, 0};
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string stem = std::string(temp) + "braxilon-run-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(runs++);
  HANDLE out = output_file(stem + ".out"), err = output_file(stem + ".err");
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  const std::wstring wide_cwd(cwd.begin(), cwd.end());
  const ULONGLONG start = GetTickCount64();
  if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, cwd.empty() ? nullptr : wide_cwd.c_str(),
                     &si, &pi)) {
    r.id = pi.dwProcessId;
    r.ran = WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0;
    if (!r.ran) {
      TerminateProcess(pi.hProcess, static_cast<UINT>(-2));
      WaitForSingleObject(pi.hProcess, INFINITE);
    }
    r.took_ms = static_cast<DWORD>(GetTickCount64() - start);
    GetExitCodeProcess(pi.hProcess, &r.code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  r.out = read_and_remove(stem + ".out");
  r.err = read_and_remove(stem + ".err");
  return r;
}

std::wstring widened(const std::string& s) {
  const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], n);
  w.resize(w.size() - 1);
  return w;
}

}  // namespace

process_run run_process(const std::wstring& exe, const std::vector<std::wstring>& args, const std::string& cwd,
                        DWORD timeout_ms) {
  std::wstring command = command_arg(exe);
  for (const std::wstring& a : args) command += L" " + command_arg(a);
  command.push_back(0);
  return run(command, cwd, timeout_ms);
}

process_run run_process(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                        DWORD timeout_ms) {
  std::vector<std::wstring> wide;
  for (const std::string& a : args) wide.push_back(widened(a));
  return run_process(widened(exe), wide, cwd, timeout_ms);
}
