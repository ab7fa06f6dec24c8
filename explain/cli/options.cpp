// The command line: see options.h.
#include "explain/cli/options.h"
#include <windows.h>
#include <shellapi.h>
#include <cstring>
#include "explain/host/paths.h"
#include "explain/render/quote.h"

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

// Whether the wide text has a character that the ANSI code page cannot hold.
bool outside_code_page(const wchar_t* text) {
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
  if (w && n == argc)
    for (int i = 0; i < n; ++i) out.push_back(w[i]);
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
                        call_child_flag, bind_child_flag, placed_copy_flag})
    if (a == o) return true;
  return false;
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

// The folders named must exist, and the tool's own path must be ANSI: the
// module's default and every path the loader gives back are ANSI too.
bool check_paths(const tool_options& o, std::string* why) {
  if (!o.host.host_dir.empty() && !is_folder(o.host.host_dir))
    return *why = "--host-dir " + shown(o.host.host_dir) + ": no such folder", false;
  if (!o.host.host_cwd.empty() && !is_folder(o.host.host_cwd))
    return *why = "--host-cwd " + shown(o.host.host_cwd) + ": no such folder", false;
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (o.dll.empty() && o.host.placed_from.empty() && outside_code_page(self))
    return *why = outside_code_page_line("this program's folder (" + shown(own_program()) + ")"), false;
  return true;
}

}  // namespace

bool parse_options(int argc, char** argv, tool_options* out, std::string* why) {
  tool_options o;
  const std::vector<std::wstring> wide = wide_arguments(argc);
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json" || a == "--call") {
      (a == "--json" ? o.json : o.call) = true;
      continue;
    }
    if (a == "--help" || a == "-h") return *why = "", false;
    if (!takes_value(a))
      return *why = a.rfind("-", 0) == 0 ? "unknown option " + shown(a) : "unexpected argument " + shown(a), false;
    if (i + 1 >= argc) return *why = a + " needs a value", false;
    const std::string v = argv[++i];
    if (!wide.empty() && outside_code_page(wide[static_cast<size_t>(i)].c_str()))
      return *why = outside_code_page_line("the value of " + a + " (" + shown(v) + ")"), false;
    why->clear();
    if (!take_value(a, v, o, given, why)) return false;
  }
  if (!check_paths(o, why)) return false;
  *out = o;
  return true;
}

std::string tool_folder(const host_setup& host) {
  return folder_of(host.placed_from.empty() ? own_program() : host.placed_from);
}

std::string module_path(const tool_options& options) {
  return full_path(options.dll.empty() ? tool_folder(options.host) + "braxilon.dll" : options.dll);
}
