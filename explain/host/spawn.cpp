// Starting copies of the tool: see spawn.h.
#include "explain/host/spawn.h"
#include <cstdio>
#include <vector>
#include "explain/host/paths.h"
#include "explain/observe/refusal.h"
#include "explain/text/command_line.h"
#include "explain/text/encoding.h"
#include "peimage/pe_view.h"

namespace {

// The placed copy runs the report or the call, each in a child with its own
// time limit; one that has not ended after this long is stopped.
constexpr DWORD placed_copy_timeout_ms = 120000;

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
  // --pid takes its module from the process.
  if (options.has_pid) add("--pid", std::to_string(options.pid));
  else add("--dll", module_path(options));
  for (const std::string& e : options.entries) add("--entry", e);
  if (options.json) line += " --json";
  if (options.call) line += " --call";
  if (!host.hklm.empty()) add("--hklm", host.hklm);
  for (const std::string& p : host.preloads) add("--preload", p);
  if (host.has_dll_directory) add("--dll-directory", host.dll_directory);
  if (host.has_path) add("--path", host.path);
  if (host.has_default_directories) add("--default-dll-directories", std::to_string(host.default_directories));
  for (const std::string& d : host.added_directories) add("--add-dll-directory", d);
  add("--host-dir", dir);
  if (!host.host_cwd.empty()) add("--host-cwd", full_path(host.host_cwd));
  add(placed_copy_flag, own_program());
  return line;
}

// Whether the file open as `held` is the one written as `written` (its
// volume and file number) and holds `bytes`, read back through the handle.
bool same_file(HANDLE held, const BY_HANDLE_FILE_INFORMATION& written, const std::vector<uint8_t>& bytes) {
  BY_HANDLE_FILE_INFORMATION now;
  if (!GetFileInformationByHandle(held, &now) || now.dwVolumeSerialNumber != written.dwVolumeSerialNumber ||
      now.nFileIndexHigh != written.nFileIndexHigh || now.nFileIndexLow != written.nFileIndexLow ||
      now.nFileSizeHigh != 0 || now.nFileSizeLow != bytes.size())
    return false;
  std::vector<uint8_t> read(bytes.size());
  DWORD got = 0;
  return SetFilePointer(held, 0, nullptr, FILE_BEGIN) == 0 &&
         ReadFile(held, read.data(), static_cast<DWORD>(read.size()), &got, nullptr) && got == bytes.size() &&
         read == bytes;
}

// What came of placing the copy.
enum class placing { placed, not_writable, changed };

// Places a copy of this tool in dir under a name of its own that fits
// wherever the host's folder fits: an 8.3 name, as short as the shortest
// program name a folder must leave room for; *copy is its path, *held the
// handle that keeps it. The file is created new (a name that is there
// already, whatever it is, is passed over) and written through a handle
// that lets others only read it; then held open, until the handle closes,
// so that no other program may write, rename or delete it, and to be
// deleted when it closes, however this process ends. Between the two
// handles nothing of ours stands in the way, so the held file is checked
// to be the one written, byte for byte: another program's file in its
// place, or none, is `changed` (a file held so goes with the handle).
// `not_writable` with the system's error when it cannot be placed.
placing place_copy(const std::string& dir, std::string* copy, HANDLE* held, DWORD* error) {
  std::vector<uint8_t> self;
  std::string why;
  if (!read_file_checked(wide_of(own_program()), &self, &why)) return *error = GetLastError(), placing::not_writable;
  for (unsigned n = 0; n < 64; ++n) {
    char name[16];
    snprintf(name, sizeof name, "bx%06X.exe", static_cast<unsigned>((GetCurrentProcessId() + n) & 0xFFFFFF));
    *copy = dir + "\\" + name;
    const std::wstring path = wide_of(*copy);
    HANDLE written = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (written == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      if (*error == ERROR_FILE_EXISTS || *error == ERROR_ALREADY_EXISTS) continue;
      return placing::not_writable;
    }
    DWORD put = 0;
    BY_HANDLE_FILE_INFORMATION identity;
    const bool whole = WriteFile(written, self.data(), static_cast<DWORD>(self.size()), &put, nullptr) &&
                       put == self.size() && GetFileInformationByHandle(written, &identity);
    *error = GetLastError();
    CloseHandle(written);
    if (!whole) {
      DeleteFileW(path.c_str());
      return placing::not_writable;
    }
    *held = CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (*held == INVALID_HANDLE_VALUE) return *held = nullptr, placing::changed;
    if (same_file(*held, identity, self)) return placing::placed;
    CloseHandle(*held);
    *held = nullptr;
    return placing::changed;
  }
  return placing::not_writable;
}

}  // namespace

HANDLE job_that_ends_with_us(HANDLE process) {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit = {};
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit) &&
      AssignProcessToJobObject(job, process))
    return job;
  if (job) CloseHandle(job);
  return nullptr;
}

bool start_tool_process(const std::string& exe, const std::string& command, HANDLE output, HANDLE error_stream,
                        const std::string& cwd, PROCESS_INFORMATION* pi, DWORD* error) {
  std::wstring line = wide_of(command);
  line.push_back(0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(GetStdHandle(STD_INPUT_HANDLE));
  si.hStdOutput = inheritable(output ? output : GetStdHandle(STD_OUTPUT_HANDLE));
  si.hStdError = inheritable(error_stream ? error_stream : GetStdHandle(STD_ERROR_HANDLE));
  fflush(nullptr);
  const std::wstring program = wide_of(exe), folder = wide_of(cwd);
  const BOOL started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                      cwd.empty() ? nullptr : folder.c_str(), &si, pi);
  *error = GetLastError();
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h) CloseHandle(h);
  return started != FALSE;
}

bool run_from_host_dir(const tool_options& options, int* exit_code, refusal* why) {
  const host_setup& host = options.host;
  const std::string dir = without_final_slash(full_path(host.host_dir));
  std::string copy;
  DWORD error = 0;
  HANDLE held = nullptr;
  const placing placed = place_copy(dir, &copy, &held, &error);
  if (placed == placing::changed) return *why = {.kind = refusal_kind::host_dir_copy_changed, .path = dir}, false;
  if (placed != placing::placed)
    return *why = {.kind = refusal_kind::host_dir_not_writable, .path = dir, .error = error}, false;
  PROCESS_INFORMATION pi = {};
  // No program runs from a path longer than the system's MAX_PATH (Wine's
  // CreateProcessW overruns its own buffer on one): refused as Windows does.
  const bool fits = wide_of(copy).size() < MAX_PATH;
  if (!fits) error = ERROR_FILENAME_EXCED_RANGE;
  const bool started = fits && start_tool_process(copy, placed_command(options, copy, dir), nullptr, nullptr,
                                                  host.host_cwd.empty() ? std::string() : full_path(host.host_cwd),
                                                  &pi, &error);
  DWORD code = 2;
  *why = {};
  if (started) {
    const HANDLE job = job_that_ends_with_us(pi.hProcess);
    ResumeThread(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, placed_copy_timeout_ms) == WAIT_TIMEOUT) {
      TerminateProcess(pi.hProcess, 2);
      WaitForSingleObject(pi.hProcess, INFINITE);
      *why = {.kind = refusal_kind::host_dir_copy_hung, .path = dir, .value = placed_copy_timeout_ms / 1000};
    } else {
      GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (job) CloseHandle(job);
  } else {
    *why = {.kind = refusal_kind::host_dir_copy_not_started, .path = dir, .error = error};
  }
  CloseHandle(held);
  // Where the system keeps a file it has mapped as an image a moment longer.
  for (int tries = 0; is_file(copy) && tries < 100; ++tries) {
    DeleteFileW(wide_of(copy).c_str());
    Sleep(20);
  }
  *exit_code = static_cast<int>(code);
  return why->kind == refusal_kind::none;
}
