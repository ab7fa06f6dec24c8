// Starting a program from a test: see process.h.
#include "support/process.h"
#include <atomic>
#include <cstring>
#include <mutex>
#include "explain/text/command_line.h"
#include "peimage/pe_view.h"

namespace {

// Starts child processes with CreateProcessW and, once they end, collects their exit code and
// output. The run_process overloads convert their text and meet in the one with a wide cwd, which
// calls start_process and then wait_for_process. A started_process carries the handles, the start
// time and the stem of the output files from the first step to the second, so each start needs one
// wait to close the handles and delete the files. The counter and the mutex below are shared by
// every thread that starts something.
std::atomic<unsigned> runs{0};  // makes the output files of parallel runs apart
std::mutex starting;            // one start at a time

// The security attributes make the handle inheritable; without that the child could not use it as
// a standard stream. A failure comes back as INVALID_HANDLE_VALUE, which start_process tests
// before it creates the process.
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

std::wstring widened(const std::string& s) {
  // With -1 as the length, n counts the terminating zero: "abc" gives n = 4, a buffer of 4 and,
  // after the resize, a length of 3. A failed conversion (n = 0) leaves one zero character, which
  // the resize drops.
  const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], n);
  w.resize(w.size() - 1);
  return w;
}

std::vector<std::wstring> widened(const std::vector<std::string>& all) {
  std::vector<std::wstring> out;
  for (const std::string& s : all) out.push_back(widened(s));
  return out;
}

std::string narrowed(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

// Our environment block with the variables set, each replacing one of ours
// of the same name (names compared without regard to case, as Windows does).
std::wstring environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::wstring block;
  wchar_t* ours = GetEnvironmentStringsW();
  // The block is a run of zero-terminated NAME=value entries ended by an empty one, so each step
  // skips an entry and its zero.
  for (const wchar_t* v = ours; v && *v; v += wcslen(v) + 1) {
    const std::wstring entry = v;
    bool replaced = false;
    for (const auto& s : set) {
      // The "=" belongs to the compared prefix, so setting PATH replaces PATH and leaves PATHEXT
      // alone.
      const std::wstring name = widened(s.first) + L"=";
      replaced = replaced || _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
    }
    if (!replaced) block += entry + L'\0';
  }
  FreeEnvironmentStringsW(ours);
  for (const auto& s : set) block += widened(s.first) + L"=" + widened(s.second) + L'\0';
  return block + L'\0';
}

}  // namespace

std::wstring utf16_of(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &w[0], n);
  // Cuts at the first zero, which drops the terminator and turns a failed conversion into an empty
  // string.
  w.resize(wcslen(w.c_str()));
  return w;
}

std::string utf8_of_utf16(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 1), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  s.resize(strlen(s.c_str()));
  return s;
}

void remove_tree(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
  for (BOOL more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &found)) {
    const std::wstring name = found.cFileName, path = dir + L"\\" + name;
    // Following "." would recurse into the same folder without end, and ".." would delete the
    // parent's contents.
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      remove_tree(path);
    else
      DeleteFileW(path.c_str());
  }
  // An open search keeps the folder in use, so it is closed before the folder, by now emptied, is
  // removed.
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
  RemoveDirectoryW(dir.c_str());
}

started_process start_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                              const process_start& how) {
  // CreateProcessW gets no application name below and takes the program from the first word here,
  // so exe is quoted like an argument.
  std::wstring command = command_arg(exe);
  for (const std::wstring& a : args) command += L" " + command_arg(a);
  started_process p = {{}, 0, narrowed(command), "", 0};
  HANDLE out = nullptr, err = nullptr;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  // Held until the return, past the closing of the output handles.
  std::lock_guard<std::mutex> hold(starting);
  if (how.keep_output) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    // The process id separates test programs running at once, the counter the runs within one.
    p.stem = std::string(temp) + "braxilon-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(runs++);
    out = output_file(p.stem + ".out"), err = output_file(p.stem + ".err");
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
  }
  std::wstring environment = how.environment.empty() ? std::wstring() : environment_with(how.environment);
  const std::wstring cwd = how.wide_cwd.empty() ? widened(how.cwd) : how.wide_cwd;
  // The block is UTF-16; without this flag CreateProcessW would read it as ANSI text.
  const DWORD flags = (how.suspended ? CREATE_SUSPENDED : 0) | (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
  // CreateProcessW may write into this buffer, so it gets our own terminated, writable string;
  // p.command already has its copy.
  command.push_back(0);
  p.started = GetTickCount64();
  const bool started = (!how.keep_output || (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE)) &&
                       CreateProcessW(nullptr, &command[0], nullptr, nullptr, how.inherit || how.keep_output, flags,
                                      environment.empty() ? nullptr : &environment[0],
                                      cwd.empty() ? nullptr : cwd.c_str(), &si, &p.pi);
  // The error is read before CloseHandle can change it, and the zeroed pi tells wait_for_process
  // and resume_process that nothing runs.
  if (!started) p.error = GetLastError(), p.pi = {};
  for (HANDLE h : {out, err})
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return p;
}

started_process start_process(const std::string& exe, const std::vector<std::string>& args,
                              const process_start& how) {
  return start_process(widened(exe), widened(args), how);
}

void resume_process(const started_process& p) {
  if (p.pi.hThread) ResumeThread(p.pi.hThread);
}

process_run wait_for_process(started_process& p, DWORD timeout_ms) {
  process_run r = {false, static_cast<DWORD>(-2), "", "", 0, p.pi.dwProcessId};
  if (p.pi.hProcess) {
    r.ran = WaitForSingleObject(p.pi.hProcess, timeout_ms) == WAIT_OBJECT_0;
    if (!r.ran) {
      TerminateProcess(p.pi.hProcess, static_cast<UINT>(-2));
      // TerminateProcess returns before the process is gone; waiting makes the exit code final and
      // ends its writing before the files are read.
      WaitForSingleObject(p.pi.hProcess, INFINITE);
    }
    r.took_ms = static_cast<DWORD>(GetTickCount64() - p.started);
    GetExitCodeProcess(p.pi.hProcess, &r.code);
    CloseHandle(p.pi.hThread);
    CloseHandle(p.pi.hProcess);
    p.pi = {};
  }
  // Also done when the process did not start, so its files are still removed.
  if (!p.stem.empty()) r.out = read_and_remove(p.stem + ".out"), r.err = read_and_remove(p.stem + ".err");
  return r;
}

process_run run_process(const std::wstring& exe, const std::vector<std::wstring>& args, const std::string& cwd,
                        DWORD timeout_ms) {
  // The widened cwd is a std::wstring, which selects the overload below and not this one again.
  return run_process(exe, args, widened(cwd), timeout_ms);
}

process_run run_process(const std::wstring& exe, const std::vector<std::wstring>& args, const std::wstring& cwd,
                        DWORD timeout_ms) {
  process_start how;
  how.wide_cwd = cwd;
  started_process p = start_process(exe, args, how);
  return wait_for_process(p, timeout_ms);
}

process_run run_process(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                        DWORD timeout_ms) {
  return run_process(widened(exe), widened(args), cwd, timeout_ms);
}
