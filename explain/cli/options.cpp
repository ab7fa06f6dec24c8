// The command line: see options.h.
#include "explain/cli/options.h"
#include <windows.h>
#include <cstring>
#include "explain/host/paths.h"
#include "explain/host/system_library.h"
#include "explain/observe/refusal.h"
#include "explain/text/directory_flags.h"
#include "explain/text/encoding.h"

namespace {

// The arguments as the system holds them, in UTF-8.
std::vector<std::string> utf8_arguments() {
  std::vector<std::string> out;
  int n = 0;
  // shell32 from the system folder (host/system_library.h).
  const auto to_argv = system_function<LPWSTR*(WINAPI*)(LPCWSTR, int*)>(L"shell32.dll", "CommandLineToArgvW");
  wchar_t** w = to_argv ? to_argv(GetCommandLineW(), &n) : nullptr;
  for (int i = 0; w && i < n; ++i) out.push_back(utf8_of_wide(w[i]));
  if (w) LocalFree(w);
  return out;
}

// KEY below HKEY_CURRENT_USER, given with or without that root's name.
std::string below_current_user(std::string key) {
  // The match ignores case and takes off one root at most: hkcu\Software\Test becomes
  // Software\Test, and a key with neither prefix passes unchanged. The result is opened below
  // HKEY_CURRENT_USER, where a root's name left in front would be looked up as a subkey.
  for (const char* root : {"HKEY_CURRENT_USER\\", "HKCU\\"})
    if (_strnicmp(key.c_str(), root, strlen(root)) == 0) return key.substr(strlen(root));
  return key;
}

bool takes_value(const std::string& a) {
  for (const char* o : {"--dll", "--entry", "--pid", "--hklm", "--preload", "--dll-directory", "--host-dir", "--host-cwd",
                        "--path", "--default-dll-directories", "--add-dll-directory", call_child_flag, bind_child_flag,
                        placed_copy_flag})
    if (a == o) return true;
  return false;
}

// The values the module itself names in its ANSI calls: the module's file,
// and the entries of its stub table. Every other value names what the host
// or the loader opens, through the system's wide calls.
bool named_by_the_module(const std::string& a) { return a == "--dll" || a == "--entry"; }

// Takes the value v of option a into o; false with the refusal in *why.
// given: the options of one value seen so far.
bool take_value(const std::string& a, const std::string& v, tool_options& o, std::vector<std::string>& given,
                refusal* why) {
  const auto once = [&] {  // an option that takes one value
    for (const std::string& g : given)
      if (g == a) return *why = {.kind = refusal_kind::option_twice, .name = a}, false;
    given.push_back(a);
    return true;
  };
  if (a == "--dll") {
    if (!once()) return false;
    o.dll = v;
  } else if (a == "--entry") {
    for (const std::string& e : o.entries)
      if (e == v) return *why = {.kind = refusal_kind::entry_twice, .name = v}, false;
    o.entries.push_back(v);
  } else if (a == "--pid") {
    if (!once()) return false;
    // A process id in decimal: digits only, within 32 bits.
    uint64_t id = 0;
    for (char c : v) id = c >= '0' && c <= '9' && id <= UINT32_MAX ? id * 10 + static_cast<unsigned>(c - '0') : UINT64_MAX;
    if (v.empty() || id > UINT32_MAX) return *why = {.kind = refusal_kind::pid_not_a_number, .name = v}, false;
    o.has_pid = true, o.pid = static_cast<uint32_t>(id);
  } else if (a == "--hklm") {
    if (!once()) return false;
    o.host.hklm = below_current_user(v);
  } else if (a == "--preload") {
    o.host.preloads.push_back(v);
  } else if (a == "--dll-directory") {
    if (o.host.has_dll_directory) return *why = {.kind = refusal_kind::dll_directory_twice}, false;
    o.host.has_dll_directory = true;
    o.host.dll_directory = v;
  } else if (a == "--path") {
    if (!once()) return false;
    o.host.has_path = true, o.host.path = v;
  } else if (a == "--default-dll-directories") {
    if (!once()) return false;
    if (!read_directory_flags(v, &o.host.default_directories))
      return *why = {.kind = refusal_kind::flags_unknown, .name = v}, false;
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

// --pid reads the process as it is: of the options that make a host, only
// --hklm goes with it (the registry the prediction reads), and --host-dir
// only as the tool gives it to the copy it places in the program's folder.
bool pid_options_agree(const tool_options& o, refusal* why) {
  const host_setup& h = o.host;
  const char* other = !o.dll.empty()                              ? "--dll"
                      : !o.entries.empty()                        ? "--entry"
                      : o.call                                    ? "--call"
                      : !h.preloads.empty()                       ? "--preload"
                      : h.has_dll_directory                       ? "--dll-directory"
                      : h.has_path                                ? "--path"
                      : h.has_default_directories                 ? "--default-dll-directories"
                      : !h.added_directories.empty()              ? "--add-dll-directory"
                      : !h.host_cwd.empty()                       ? "--host-cwd"
                      : !h.host_dir.empty() && h.placed_from.empty() ? "--host-dir"
                                                                  : nullptr;
  if (other) return *why = {.kind = refusal_kind::pid_with_option, .name = other}, false;
  return true;
}

// The folders named must exist, and the module's default path must be
// ANSI, as --dll must.
bool check_paths(const tool_options& o, refusal* why) {
  if (!o.host.host_dir.empty() && !is_folder(o.host.host_dir))
    return *why = {.kind = refusal_kind::no_host_dir, .path = o.host.host_dir}, false;
  if (!o.host.host_cwd.empty() && !is_folder(o.host.host_cwd))
    return *why = {.kind = refusal_kind::no_host_cwd, .path = o.host.host_cwd}, false;
  if (o.dll.empty() && !o.has_pid && o.host.placed_from.empty() && !in_code_page(own_program()))
    return *why = {.kind = refusal_kind::program_outside_code_page, .path = own_program(), .value = GetACP()}, false;
  return true;
}

}  // namespace

bool starts_a_child(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == call_child_flag || a == bind_child_flag) return true;
    if (takes_value(a)) ++i;
  }
  return false;
}

bool parse_options(int argc, char** argv, tool_options* out, refusal* why) {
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
    if (a == "--help" || a == "-h") {
      *out = tool_options{};
      out->help = true;
      return true;
    }
    if (a == "--version") {
      o.version = true;
      continue;
    }
    if (!takes_value(a))
      return *why = {.kind = a.rfind("-", 0) == 0 ? refusal_kind::unknown_option : refusal_kind::unexpected_argument,
                     .name = a},
             false;
    if (i + 1 >= args.size()) return *why = {.kind = refusal_kind::needs_value, .name = a}, false;
    const std::string& v = args[++i];
    if (named_by_the_module(a) && !in_code_page(v))
      return *why = {.kind = refusal_kind::value_outside_code_page, .name = a, .other = v, .value = GetACP()}, false;
    if (!take_value(a, v, o, given, why)) return false;
  }
  if (o.has_pid && !pid_options_agree(o, why)) return false;
  if (!o.version && !check_paths(o, why)) return false;
  *out = o;
  return true;
}

// A placed copy runs from the host's folder, so its own path would lead to the wrong braxilon.dll;
// placed_from leads back to the tool it was copied from.
std::string tool_folder(const host_setup& host) {
  return folder_of(host.placed_from.empty() ? own_program() : host.placed_from);
}

// The folder ends in '\', so the name can be appended directly. A relative --dll is resolved
// against the working directory at the time of this call, so a call after apply_host_setup has
// changed that directory can give another path.
std::string module_path(const tool_options& options) {
  return full_path(options.dll.empty() ? tool_folder(options.host) + "braxilon.dll" : options.dll);
}

bool call_options_agree(const tool_options& options, refusal* why) {
  if (options.call && !options.entries.empty()) return *why = {.kind = refusal_kind::call_with_entry}, false;
  return true;
}
