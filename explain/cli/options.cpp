// The command line: see options.h.
#include "explain/cli/options.h"
#include <windows.h>
#include <shellapi.h>
#include <cstring>
#include "explain/host/paths.h"
#include "explain/text/encoding.h"
#include "explain/text/quote.h"

const char usage_text[] =
    "usage: braxilon-explain [--dll PATH] [--entry NAME]... [--json] [--hklm KEY] [--preload FILE]...\n"
    "                        [--dll-directory DIR] [--path LIST] [--default-dll-directories FLAGS]\n"
    "                        [--add-dll-directory DIR]... [--host-dir DIR] [--host-cwd DIR] [--call]\n"
    "       braxilon-explain --version | --help\n"
    "  --dll PATH           the module to explain (default: braxilon.dll beside this program)\n"
    "  --entry NAME         bind only this entry of the module's stub table (repeatable, each once)\n"
    "  --json               print the report as one JSON document\n"
    "  --hklm KEY           read HKEY_LOCAL_MACHINE from the key HKEY_CURRENT_USER\\KEY instead\n"
    "  --preload FILE       load this library first, as a host that loads the run-time itself\n"
    "                       (repeatable, loaded in the order given)\n"
    "  --dll-directory DIR  what the host program passes to SetDllDirectoryA (may be empty)\n"
    "  --path LIST          the PATH the host program sets for itself before it loads the module (may be empty)\n"
    "  --default-dll-directories FLAGS\n"
    "                       what the host program passes to SetDefaultDllDirectories: a number, or the names\n"
    "                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR, LOAD_LIBRARY_SEARCH_USER_DIRS,\n"
    "                       LOAD_LIBRARY_SEARCH_SYSTEM32 and LOAD_LIBRARY_SEARCH_DEFAULT_DIRS joined by '|'\n"
    "  --add-dll-directory DIR\n"
    "                       what the host program passes to AddDllDirectory (repeatable, in the order given)\n"
    "  --host-dir DIR       the host program's own folder, searched first for bare and relative names;\n"
    "                       the tool runs from a copy of itself placed there for the time of the run\n"
    "  --host-cwd DIR       the host program's working directory\n"
    "  --call               call BRAXILON once, in a child process set up as above, and report the status, the\n"
    "                       return code, the failure box (captured, not shown) or the crash; the run-time\n"
    "                       library's own calls are made for real: run it only where that is safe\n"
    "  --version            print the tool's version\n"
    "exit codes:\n"
    "  0  every entry binds to a run-time library (--call: BRAXILON returned with status 4)\n"
    "  1  an entry would end the process in the binding failure box or be dropped (--call: the call failed)\n"
    "  2  bad use, a file the tool refuses, or a child that crashed, hung or was aborted: one line on the\n"
    "     error stream, nothing on the output\n";

namespace {

std::string outside_code_page_line(const std::string& what) {
  return what + " has characters outside the ANSI code page (" + std::to_string(GetACP()) +
         ") of this system; the module's calls are ANSI ones and cannot name it";
}

// The arguments as the system holds them, in UTF-8.
std::vector<std::string> utf8_arguments() {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; w && i < n; ++i) out.push_back(utf8_of_wide(w[i]));
  if (w) LocalFree(w);
  return out;
}

// KEY below HKEY_CURRENT_USER, given with or without that root's name.
std::string below_current_user(std::string key) {
  for (const char* root : {"HKEY_CURRENT_USER\\", "HKCU\\"})
    if (_strnicmp(key.c_str(), root, strlen(root)) == 0) return key.substr(strlen(root));
  return key;
}

bool takes_value(const std::string& a) {
  for (const char* o : {"--dll", "--entry", "--hklm", "--preload", "--dll-directory", "--host-dir", "--host-cwd",
                        "--path", "--default-dll-directories", "--add-dll-directory", call_child_flag, bind_child_flag,
                        placed_copy_flag})
    if (a == o) return true;
  return false;
}

// The values the module itself names in its ANSI calls: the module's file,
// and the entries of its stub table. Every other value names what the host
// or the loader opens, through the system's wide calls.
bool named_by_the_module(const std::string& a) { return a == "--dll" || a == "--entry"; }

// SetDefaultDllDirectories' flags: a number, or their names joined by '|'.
bool directory_flags(const std::string& v, uint32_t* flags) {
  char* end = nullptr;
  const unsigned long number = strtoul(v.c_str(), &end, 0);
  if (!v.empty() && end && !*end) return *flags = static_cast<uint32_t>(number), true;
  const struct {
    const char* name;
    uint32_t bit;
  } names[] = {{"LOAD_LIBRARY_SEARCH_APPLICATION_DIR", 0x200}, {"LOAD_LIBRARY_SEARCH_USER_DIRS", 0x400},
               {"LOAD_LIBRARY_SEARCH_SYSTEM32", 0x800}, {"LOAD_LIBRARY_SEARCH_DEFAULT_DIRS", 0x1000}};
  *flags = 0;
  for (size_t at = 0; at <= v.size();) {
    size_t bar = v.find('|', at);
    if (bar == std::string::npos) bar = v.size();
    const std::string part = v.substr(at, bar - at);
    bool known = false;
    for (const auto& n : names)
      if (part == n.name) *flags |= n.bit, known = true;
    if (!known) return false;
    at = bar + 1;
  }
  return true;
}

// Takes the value v of option a into o; false with the line in *why. given:
// the options of one value seen so far.
bool take_value(const std::string& a, const std::string& v, tool_options& o, std::vector<std::string>& given,
                std::string* why) {
  const auto once = [&] {  // an option that takes one value
    for (const std::string& g : given)
      if (g == a) return *why = a + " is given twice", false;
    given.push_back(a);
    return true;
  };
  if (a == "--dll") {
    if (!once()) return false;
    o.dll = v;
  } else if (a == "--entry") {
    for (const std::string& e : o.entries)
      if (e == v) return *why = "--entry " + shown(v) + " is given twice", false;
    o.entries.push_back(v);
  } else if (a == "--hklm") {
    if (!once()) return false;
    o.host.hklm = below_current_user(v);
  } else if (a == "--preload") {
    o.host.preloads.push_back(v);
  } else if (a == "--dll-directory") {
    if (o.host.has_dll_directory) return *why = a + " is given twice (a host has one DLL directory)", false;
    o.host.has_dll_directory = true;
    o.host.dll_directory = v;
  } else if (a == "--path") {
    if (!once()) return false;
    o.host.has_path = true, o.host.path = v;
  } else if (a == "--default-dll-directories") {
    if (!once()) return false;
    if (!directory_flags(v, &o.host.default_directories))
      return *why = a + " " + shown(v) + ": neither a number nor LOAD_LIBRARY_SEARCH_ names joined by '|'", false;
    o.host.has_default_directories = true;
  } else if (a == "--add-dll-directory") {
    o.host.added_directories.push_back(v);
  } else if (a == "--host-dir") {
    if (!once()) return false;
    o.host.host_dir = v;
  } else if (a == "--host-cwd") {
    if (!once()) return false;
    o.host.host_cwd = v;
  } else if (a == call_child_flag) {
    o.call_record = v;
  } else if (a == bind_child_flag) {
    o.bind_record = v;
  } else {
    o.host.placed_from = v;
  }
  return true;
}

// The folders named must exist, and the module's default path must be
// ANSI, as --dll must.
bool check_paths(const tool_options& o, std::string* why) {
  if (!o.host.host_dir.empty() && !is_folder(o.host.host_dir))
    return *why = "--host-dir " + shown(o.host.host_dir) + ": no such folder", false;
  if (!o.host.host_cwd.empty() && !is_folder(o.host.host_cwd))
    return *why = "--host-cwd " + shown(o.host.host_cwd) + ": no such folder", false;
  if (o.dll.empty() && o.host.placed_from.empty() && !in_code_page(own_program()))
    return *why = outside_code_page_line("this program's folder (" + shown(own_program()) + ")"), false;
  return true;
}

}  // namespace

bool parse_options(int argc, char** argv, tool_options* out, std::string* why) {
  tool_options o;
  std::vector<std::string> args = utf8_arguments();
  if (args.size() != static_cast<size_t>(argc)) {  // not one to one with argv: take argv as ANSI
    args.clear();
    for (int i = 0; i < argc; ++i) args.push_back(utf8_of(argv[i]));
  }
  o.arguments.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<std::string> given;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json" || a == "--call") {
      (a == "--json" ? o.json : o.call) = true;
      continue;
    }
    if (a == "--help" || a == "-h") return *why = "", false;
    if (a == "--version") {
      o.version = true;
      continue;
    }
    if (!takes_value(a))
      return *why = a.rfind("-", 0) == 0 ? "unknown option " + shown(a) : "unexpected argument " + shown(a), false;
    if (i + 1 >= args.size()) return *why = a + " needs a value", false;
    const std::string& v = args[++i];
    if (named_by_the_module(a) && !in_code_page(v))
      return *why = outside_code_page_line("the value of " + a + " (" + shown(v) + ")"), false;
    why->clear();
    if (!take_value(a, v, o, given, why)) return false;
  }
  if (!o.version && !check_paths(o, why)) return false;
  *out = o;
  return true;
}

std::string tool_folder(const host_setup& host) {
  return folder_of(host.placed_from.empty() ? own_program() : host.placed_from);
}

std::string module_path(const tool_options& options) {
  return full_path(options.dll.empty() ? tool_folder(options.host) + "braxilon.dll" : options.dll);
}
