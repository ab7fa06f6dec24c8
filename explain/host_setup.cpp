// The options and the host set-up: see host_setup.h.
#include "explain/host_setup.h"
#include <windows.h>
#include <shellapi.h>
#include <cstdio>
#include <cstring>
#include "explain/call.h"
#include "explain/report.h"

// Turns the command line into a description of a host program and imposes it on the current
// process, so that later library loads are searched as they would be in that host. Parsing only
// fills a value and changes no process state; applying it changes process-wide settings, which are
// not undone. The listing of search folders therefore depends on what was applied before it is
// called. The program folder is handled by rebuilding the command line for a copied executable,
// waiting for it and passing its exit code back.
const char usage_text[] =
    "usage: braxilon-explain [--dll PATH] [--entry NAME]... [--json] [--hklm KEY] [--preload FILE]...\n"
    "                        [--dll-directory DIR] [--host-dir DIR] [--host-cwd DIR] [--call]\n"
    "  --dll PATH           the module to explain (default: braxilon.dll beside this program)\n"
    "  --entry NAME         bind only this entry of the module's stub table (repeatable, each once)\n"
    "  --json               print the report as one JSON document\n"
    "  --hklm KEY           read HKEY_LOCAL_MACHINE from the key HKEY_CURRENT_USER\\KEY instead\n"
    "  --preload FILE       load this library first, as a host that loads the run-time itself\n"
    "                       (repeatable, loaded in the order given)\n"
    "  --dll-directory DIR  what the host program passes to SetDllDirectoryA (may be empty)\n"
    "  --host-dir DIR       the host program's own folder, searched first for bare and relative names;\n"
    "                       the tool runs from a copy of itself placed there for the time of the run\n"
    "  --host-cwd DIR       the host program's working directory\n"
    "  --call               call BRAXILON once, in a child process set up as above, and report the status, the\n"
    "                       return code, the failure box (captured, not shown) or the crash; the run-time\n"
    "                       library's own calls are made for real: run it only where that is safe\n";

namespace {

// Converts in two passes: the first call only measures. The length -1 makes the system count the
// terminating null too, so "abc" measures 4 bytes and the string is cut back to 3 at the end. A
// failed conversion gives an empty string.
std::string narrow(const wchar_t* text, UINT code_page = CP_ACP) {
  const int n = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Whether the wide text has a character that the ANSI code page cannot hold.
bool outside_code_page(const wchar_t* text) {
  // WC_NO_BEST_FIT_CHARS keeps the system from quietly replacing a character with a similar one,
  // which would name a different file. Such a character then sets lost. A conversion that fails
  // altogether also counts as outside.
  BOOL lost = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr, &lost);
  return n <= 0 || lost;
}

std::string outside_code_page_line(const std::string& what) {
  return what + " has characters outside the ANSI code page (" + std::to_string(GetACP()) +
         ") of this system; the module's calls are ANSI ones and cannot name it";
}

// The arguments as the system holds them, in UTF-16; empty when they cannot
// be matched one to one with argv.
std::vector<std::wstring> wide_arguments(int argc) {
  std::vector<std::wstring> out;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  // The system's splitter and the C run-time's may split a line differently. Only equal counts let
  // an index into argv be used here as well; otherwise the result stays empty and parse_options
  // skips its code page check.
  if (w && n == argc)
    for (int i = 0; i < n; ++i) out.push_back(w[i]);
  if (w) LocalFree(w);
  return out;
}

std::string own_program() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return narrow(self);
}

// Keeps the final separator, so a file name can be appended directly: "C:\t\x.exe" gives "C:\t\".
// A bare name gives an empty string.
std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The length limit of 3 protects a drive root: "C:\" keeps its backslash, because "C:" alone means
// the current directory on that drive. "C:\t\\" becomes "C:\t".
std::string without_final_slash(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// Compares spelling, not identity: both paths are made absolute, lose final separators and are
// compared without regard to case. Two different routes to one folder, such as a junction and its
// target, count as different.
bool same_folder(const std::string& a, const std::string& b) {
  return _stricmp(without_final_slash(full_path(a)).c_str(), without_final_slash(full_path(b)).c_str()) == 0;
}

}  // namespace

// Quotes only when needed: an empty argument must become "" or it would vanish from the line.
// Backslashes are special to the C run-time only in front of a quote, so they are counted and
// written once the next character is known.
std::string command_arg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, the pending backslashes are doubled and one more escapes the quote itself:
    // one backslash and a quote become three backslashes and a quote. Before another character
    // they are written unchanged.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  // Backslashes at the end stand before the closing quote, so they are doubled too. Without this,
  // "C:\my dir\" would have its closing quote read as a literal one and would swallow the
  // arguments after it.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

namespace {

// An inheritable copy of one of this process's standard handles, or null.
HANDLE inheritable(DWORD which) {
  // The copy is made because the original handle may not be inheritable. The caller owns it and
  // must close it; null means there was no such handle or the duplication failed.
  HANDLE h = GetStdHandle(which), copy = nullptr;
  if (h && h != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

// KEY below HKEY_CURRENT_USER, given with or without that root's name.
std::string below_current_user(std::string key) {
  // The root's name is matched without regard to case, so "hkcu\Software\X" gives "Software\X". A
  // key without either prefix is returned as it is.
  for (const char* root : {"HKEY_CURRENT_USER\\", "HKCU\\"})
    if (_strnicmp(key.c_str(), root, strlen(root)) == 0) return key.substr(strlen(root));
  return key;
}

}  // namespace

bool start_tool_process(const std::string& exe, const std::string& command, DWORD output_from,
                        const std::string& cwd, PROCESS_INFORMATION* pi, DWORD* error) {
  // CreateProcessA takes a writable, null-terminated command line, so the text is copied into a
  // buffer of its own.
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(STD_INPUT_HANDLE);
  si.hStdOutput = inheritable(output_from);
  si.hStdError = inheritable(STD_ERROR_HANDLE);
  // Writes out what this process has buffered before the child starts, so that its text comes
  // ahead of the child's on a shared stream.
  fflush(nullptr);
  const BOOL started = CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      cwd.empty() ? nullptr : cwd.c_str(), &si, pi);
  *error = GetLastError();
  // The child holds its own inherited handles by now, so these copies are closed whether or not it
  // started. If they stayed open, a reader of a pipe would not see its end when the child
  // finishes. The error is fetched before this because CloseHandle may change it.
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h) CloseHandle(h);
  return started != FALSE;
}

std::string full_path(const std::string& path) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  // On success n is the length without the null; when the buffer is too small it is the size
  // needed. The comparison with the buffer size therefore tells a complete result from one that
  // did not fit, and both failures give the path back unchanged.
  return n && n < sizeof full ? std::string(full) : path;
}

bool is_folder(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Works on a local value and assigns *out only at the end, so a failed parse leaves the caller's
// options untouched. A false result with an empty *why means that help was asked for, not that
// something was wrong.
bool parse_options(int argc, char** argv, tool_options* out, std::string* why) {
  tool_options o;
  const std::vector<std::wstring> wide = wide_arguments(argc);
  bool seen_dll = false, seen_hklm = false, seen_host_dir = false, seen_cwd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      o.json = true;
      continue;
    }
    if (a == "--call") {
      o.call = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      *why = "";
      return false;
    }
    const bool takes_value = a == "--dll" || a == "--entry" || a == "--hklm" || a == "--preload" ||
                             a == "--dll-directory" || a == "--host-dir" || a == "--host-cwd" ||
                             a == call_child_flag || a == placed_copy_flag;
    if (!takes_value) {
      *why = a.rfind("-", 0) == 0 ? "unknown option " + shown(a) : "unexpected argument " + shown(a);
      return false;
    }
    if (i + 1 >= argc) {
      *why = a + " needs a value";
      return false;
    }
    // The next argument is taken as the value whatever it looks like: "--dll --json" names a
    // module called "--json". Advancing i here also makes it the index of the value in the wide
    // arguments.
    const std::string v = argv[++i];
    if (!wide.empty() && outside_code_page(wide[static_cast<size_t>(i)].c_str())) {
      *why = outside_code_page_line("the value of " + a + " (" + shown(v) + ")");
      return false;
    }
    // Reports a repeat through *why and returns whether *why is still empty. It therefore relies
    // on *why being cleared just before the options are told apart; text left by the caller would
    // look like a repeat.
    const auto once = [&](bool* seen) {
      if (*seen) *why = a + " is given twice";
      *seen = true;
      return why->empty();
    };
    why->clear();
    if (a == "--dll") {
      if (!once(&seen_dll)) return false;
      o.dll = v;
    } else if (a == "--entry") {
      // Names are compared exactly, including case. The order given is kept, since the entries are
      // passed on in that order.
      for (const std::string& e : o.entries)
        if (e == v) {
          *why = "--entry " + shown(v) + " is given twice";
          return false;
        }
      o.entries.push_back(v);
    } else if (a == "--hklm") {
      if (!once(&seen_hklm)) return false;
      o.host.hklm = below_current_user(v);
    } else if (a == "--preload") {
      o.host.preloads.push_back(v);
    } else if (a == "--dll-directory") {
      // The flag in the options serves as the "seen" mark here, because an empty value is a valid
      // one and cannot show whether the option was given.
      if (o.host.has_dll_directory) {
        *why = a + " is given twice (a host has one DLL directory)";
        return false;
      }
      o.host.has_dll_directory = true;
      o.host.dll_directory = v;
    } else if (a == "--host-dir") {
      if (!once(&seen_host_dir)) return false;
      o.host.host_dir = v;
    } else if (a == "--host-cwd") {
      if (!once(&seen_cwd)) return false;
      o.host.host_cwd = v;
    } else if (a == call_child_flag) {
      o.call_record = v;
    } else {
      // Only the placed-copy flag can reach this branch: options that take no value were handled
      // or refused above, and the others have their own branches.
      o.host.placed_from = v;
    }
  }
  if (!o.host.host_dir.empty() && !is_folder(o.host.host_dir)) {
    *why = "--host-dir " + shown(o.host.host_dir) + ": no such folder";
    return false;
  }
  if (!o.host.host_cwd.empty() && !is_folder(o.host.host_cwd)) {
    *why = "--host-cwd " + shown(o.host.host_cwd) + ": no such folder";
    return false;
  }
  // The tool's own path: the module's default and every path the loader
  // gives back are ANSI too.
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The tool's own folder matters here only as the default place of the module, so the check is
  // skipped when --dll is given. It is also skipped in a placed copy, whose default comes from the
  // original tool's path.
  if (o.dll.empty() && o.host.placed_from.empty() && outside_code_page(self)) {
    *why = outside_code_page_line("this program's folder (" + shown(own_program()) + ")");
    return false;
  }
  *out = o;
  return true;
}

// In a placed copy the running program lies in the host's folder, so the original's path is used;
// the default module is still looked for beside the original tool.
std::string tool_folder(const host_setup& host) {
  return folder_of(host.placed_from.empty() ? own_program() : host.placed_from);
}

// The order matters: relative preload names are resolved under the working directory and DLL
// directory set before them. On failure *applied is not written, but steps already taken stay in
// force, so the process should not go on as if nothing had been set.
bool apply_host_setup(const host_setup& host, host_applied* applied, std::string* why) {
  host_applied a;
  if (!host.hklm.empty()) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, host.hklm.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      *why = "cannot open HKEY_CURRENT_USER\\" + host.hklm;
      return false;
    }
    // The mapping holds for this process only. Later opens below HKEY_LOCAL_MACHINE, including
    // those made by loaded libraries, go to the opened key instead.
    if (RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS) {
      *why = "cannot map HKEY_LOCAL_MACHINE onto HKEY_CURRENT_USER\\" + host.hklm;
      return false;
    }
    a.hklm = host.hklm;
  }
  if (!host.host_cwd.empty()) {
    if (!SetCurrentDirectoryA(host.host_cwd.c_str())) {
      *why = "--host-cwd " + shown(host.host_cwd) + ": cannot be made the working directory (error " +
             std::to_string(GetLastError()) + ")";
      return false;
    }
    a.cwd_is_host = true;
  }
  // Read back even when no working directory was asked for, so the report shows the one actually
  // in force.
  char cwd[MAX_PATH] = {};
  GetCurrentDirectoryA(sizeof cwd, cwd);
  a.cwd = cwd;
  if (host.has_dll_directory) {
    if (!SetDllDirectoryA(host.dll_directory.c_str())) {
      *why = "--dll-directory " + shown(host.dll_directory) + ": SetDllDirectoryA refused it (error " +
             std::to_string(GetLastError()) + ")";
      return false;
    }
    a.has_dll_directory = true;
    a.dll_directory = host.dll_directory;
  }
  a.program_folder = folder_of(own_program());
  if (!host.placed_from.empty()) {
    // The hidden flag is accepted only when this program really lies in the folder named by
    // --host-dir. Otherwise the report would claim a program folder that the loader does not
    // search.
    if (host.host_dir.empty() || !same_folder(a.program_folder, host.host_dir)) {
      *why = std::string(placed_copy_flag) + " is the tool's own: use --host-dir";
      return false;
    }
    a.program_folder_is_host = true;
  }
  for (const std::string& p : host.preloads) {
    // The handle is not freed, so the library stays loaded when the module later looks for it. The
    // path is then asked of the loader, because a bare name does not tell which file was taken.
    HMODULE h = LoadLibraryA(p.c_str());
    if (!h) {
      *why = "--preload " + shown(p) + ": cannot load it (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    char path[MAX_PATH] = {};
    GetModuleFileNameA(h, path, sizeof path);
    a.preloads.push_back({p, path});
  }
  *applied = a;
  return true;
}

std::vector<std::string> loader_search_folders() {
  std::vector<std::string> out;
  char cwd[MAX_PATH] = {};
  GetCurrentDirectoryA(sizeof cwd, cwd);
  typedef LONG(WINAPI * get_dll_path_fn)(const wchar_t*, ULONG, wchar_t**, wchar_t**);
  typedef void(WINAPI * release_path_fn)(wchar_t*);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Looked up by name at run time because these ntdll functions are not present on all systems;
  // when the first is absent, the list is built by hand below.
  auto get_path = reinterpret_cast<get_dll_path_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrGetDllPath")));
  auto release = reinterpret_cast<release_path_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlReleasePath")));
  wchar_t* path = nullptr;
  wchar_t* unused = nullptr;
  std::string list;
  if (get_path && get_path(L"ZUMRILS.DLL", 0, &path, &unused) == 0 && path) {
    list = narrow(path);
    // The list belongs to the loader's allocation and is copied into a string before it is
    // released.
    if (release) release(path);
  } else {
    // Without the loader's answer: the standard order as documented.
    std::string program = folder_of(own_program());
    // A DLL directory takes the working directory's place. (An empty one
    // cannot be told from none here: the working directory is then listed.)
    char dir[MAX_PATH] = {};
    list = without_final_slash(program) + ";";
    const bool dll_directory = GetDllDirectoryA(sizeof dir, dir) != 0;
    if (dll_directory) list += std::string(dir) + ";";
    GetSystemDirectoryA(dir, sizeof dir);
    list += std::string(dir) + ";";
    GetWindowsDirectoryA(dir, sizeof dir);
    // Adds, for example, "C:\Windows\system;C:\Windows;" and then "." for the working directory,
    // unless a DLL directory has been listed in its place.
    list += std::string(dir) + "\\system;" + dir + ";" + (dll_directory ? "" : ".;");
    const DWORD n = GetEnvironmentVariableA("PATH", nullptr, 0);
    // The size asked for with no buffer includes the null, hence the cut to n - 1 afterwards. Zero
    // means PATH is unset, and nothing is added.
    if (n) {
      std::string env(n, '\0');
      GetEnvironmentVariableA("PATH", &env[0], n);
      env.resize(n - 1);
      list += env;
    }
  }
  // Splits at semicolons; setting the start to one past the end finishes the loop after the last
  // piece. Empty pieces, as in "A;;B;", are dropped, leaving A and B.
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(at, end - at);
    if (folder == ".") folder = cwd;
    if (!folder.empty()) out.push_back(without_final_slash(folder));
    at = end + 1;
  }
  return out;
}

// Runs in four steps: copy, rebuild the command line, run and wait, delete. Deletion is retried up
// to 100 times with 20 ms between, about two seconds, and its outcome does not affect the exit
// code.
int run_from_host_dir(const tool_options& options) {
  const host_setup& host = options.host;
  const std::string self = own_program();
  const std::string dir = without_final_slash(full_path(host.host_dir));
  // The process id keeps runs going on at the same time from using one name, and the TRUE given to
  // CopyFileA makes the copy fail rather than overwrite an existing file.
  const std::string copy = dir + "\\braxilon-explain-placed-" + std::to_string(GetCurrentProcessId()) + ".exe";
  if (!CopyFileA(self.c_str(), copy.c_str(), TRUE)) {
    fprintf(stderr,
            "braxilon-explain: --host-dir %s: cannot place a copy of this tool there (error %lu), so that folder "
            "cannot be searched as the program's; copy braxilon-explain.exe into it and run that copy instead\n",
            shown(dir).c_str(), GetLastError());
    return 2;
  }
  std::string line = command_arg(copy);
  const auto add = [&](const char* option, const std::string& value) {
    line += std::string(" ") + option + " " + command_arg(value);
  };
  // Made absolute here because the copy may start in another working directory, where a relative
  // path would mean a different file. Preloads are passed on as given, since they are names as the
  // host would use them.
  add("--dll", full_path(options.dll.empty() ? tool_folder(host) + "braxilon.dll" : options.dll));
  for (const std::string& e : options.entries) add("--entry", e);
  if (options.json) line += " --json";
  if (options.call) line += " --call";
  if (!host.hklm.empty()) add("--hklm", host.hklm);
  for (const std::string& p : host.preloads) add("--preload", p);
  if (host.has_dll_directory) add("--dll-directory", host.dll_directory);
  add("--host-dir", dir);
  if (!host.host_cwd.empty()) add("--host-cwd", full_path(host.host_cwd));
  // Tells the copy where the original lies and marks it as already placed; without it the copy
  // would try to place a further copy.
  add(placed_copy_flag, self);

  PROCESS_INFORMATION pi = {};
  DWORD error = 0;
  const bool started = start_tool_process(copy, line, STD_OUTPUT_HANDLE,
                                          host.host_cwd.empty() ? std::string() : full_path(host.host_cwd), &pi, &error);
  // Stays 2, the code for failure, when the copy does not start; otherwise it is replaced by the
  // copy's own exit code.
  DWORD code = 2;
  if (started) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    fprintf(stderr, "braxilon-explain: --host-dir %s: cannot start the copy of this tool placed there (error %lu)\n",
            shown(dir).c_str(), error);
  }
  // The image may stay locked for a moment after the process ends.
  for (int tries = 0; !DeleteFileA(copy.c_str()) && tries < 100; ++tries) Sleep(20);
  return static_cast<int>(code);
}
