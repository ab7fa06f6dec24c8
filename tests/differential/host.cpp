// The host program of the differential test: a real program that loads
// braxilon.dll and calls BRAXILON once, as a customer's program does, with
// the search set-up a host can make (a private HKEY_LOCAL_MACHINE, libraries
// it loads first, a DLL directory, its own PATH, default and added DLL
// directories; its own folder and working directory are where the test
// copied and started it, named in any characters). Recorders in the module's
// imports note the registry reads, the library probes and loads, and the box
// text (MessageBoxA answers at once, nothing is shown), and the log is
// written when the call returns or when the module ends the process.
//
//   diff_host.exe --module PATH --hklm KEY --log FILE [--preload FILE]... [--dll-directory DIR]
//                 [--path LIST] [--add-dll-directory DIR]... [--default-dll-directories FLAGS]
//
// KEY lies below HKEY_CURRENT_USER. The log holds the lines of play.h, in
// UTF-8: what the module passes in ANSI converted, files as the system's
// wide calls name them.
#include <windows.h>
#include <shellapi.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "binding/binding_requirements.h"
#include "binding/version_text.h"
#include "differential/play.h"
#include "support/host_search.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

// The recorders below repeat braxilon-explain's (explain/observe/watch.cpp)
// on purpose: this host is the oracle the tool is held against, and an
// oracle that shared the tool's code would share its faults. Keep them
// apart: a change to what one notes is written again in the other.

// What the recorders saw. Written on the one thread that calls BRAXILON.
struct library_line {
  std::string text;    // "load ZUMRILS: C:\...\ZUMRILS.DLL" or "loaded? ZUMRILM: no"
  uintptr_t handle;    // the module given back (0: none)
  bool main;           // a main run-time library (ZUMRIL<s>), which the module checks
  std::string refusal; // set when the module unloaded it after its check
};
bool noting = false;                       // true from the call of BRAXILON until the log is written
bool probing = true;                       // no call but a probe yet: the module's look for a loaded library
std::vector<library_line> libraries;       // probes and loads, in order
std::vector<std::string> registry;         // key opens and value reads, in order
std::vector<std::pair<uintptr_t, std::string>> key_paths;  // keys open, with their paths
std::string first_box;                     // the first box (empty: none)
int boxes = 0;
std::string log_path;
HMODULE module = nullptr;
void(__cdecl* real_exit)(int) = nullptr;

bool starts_nocase(const std::string& s, const char* prefix) { return _strnicmp(s.c_str(), prefix, strlen(prefix)) == 0; }

// A name the module passes in ANSI.
std::string text_of(const char* ansi) {
  if (!ansi) return "";
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, ansi, -1, &w[0], n);
  return utf8_of_utf16(w);
}

std::string file_of(HMODULE h) {
  wchar_t path[32768];
  const DWORD n = h ? GetModuleFileNameW(h, path, 32768) : 0;
  return utf8_of_utf16(std::wstring(path, n));
}

std::string key_path(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKLM";
  for (const auto& k : key_paths)
    if (k.first == reinterpret_cast<uintptr_t>(key)) return k.second;
  return "(key)";
}

template <class T>
T module_var(const char* name) {
  const void* at = symbol_address(module, name);
  T value{};
  if (at) memcpy(&value, at, sizeof value);
  return value;
}

// Why the module refused the library it just checked, from its own state:
// the version it judged (found_major.found_minor, which a library without a
// version record leaves as the last one read) against its requirements.
std::string refusal_now() {
  const auto needs = module_var<binding_requirements_record>("binding_requirements");
  const uint8_t major = module_var<uint8_t>("found_major"), minor = module_var<uint8_t>("found_minor");
  if (version_rule_reads_version(needs.version_rule) &&
      !version_passes(needs.version_rule, major, minor, needs.required_major, needs.required_minor)) {
    char text[version_text_size];
    format_version_text(text, sizeof text, major, minor);
    return play_refused_as(text);
  }
  return play_refused_for_variant();
}

HMODULE WINAPI rec_GetModuleHandleA(LPCSTR name) {
  HMODULE h = GetModuleHandleA(name);
  const DWORD error = GetLastError();
  const std::string n = text_of(name);
  if (noting && (starts_nocase(n, "WEXO") || (probing && starts_nocase(n, "ZUMRIL"))))
    libraries.push_back({play_probe_line(n, file_of(h)), reinterpret_cast<uintptr_t>(h), !starts_nocase(n, "WEXO"), ""});
  SetLastError(error);
  return h;
}

HMODULE WINAPI rec_LoadLibraryA(LPCSTR name) {
  HMODULE h = LoadLibraryA(name);
  const DWORD error = GetLastError();
  if (noting) {
    probing = false;
    std::string n = text_of(name);
    const std::string base = n.substr(n.find_last_of("\\/") + 1);
    libraries.push_back({play_load_line(n, file_of(h), error), reinterpret_cast<uintptr_t>(h),
                         !starts_nocase(base, "WEXO"), ""});
  }
  SetLastError(error);
  return h;
}

BOOL WINAPI rec_FreeLibrary(HMODULE h) {
  if (noting)
    for (auto l = libraries.rbegin(); l != libraries.rend(); ++l)
      if (l->handle == reinterpret_cast<uintptr_t>(h) && l->main) {
        l->refusal = refusal_now();
        break;
      }
  return FreeLibrary(h);
}

FARPROC WINAPI rec_GetProcAddress(HMODULE h, LPCSTR name) {
  if (noting) probing = false;
  return GetProcAddress(h, name);
}

LSTATUS WINAPI rec_RegOpenKeyExA(HKEY parent, LPCSTR name, DWORD options, REGSAM access, PHKEY out) {
  const LSTATUS status = RegOpenKeyExA(parent, name, options, access, out);
  if (noting) {
    probing = false;
    const std::string n = text_of(name);
    const std::string path = key_path(parent) + (n.empty() ? "" : "\\" + n);
    registry.push_back(play_key_line(path, status));
    if (status == ERROR_SUCCESS) key_paths.emplace_back(reinterpret_cast<uintptr_t>(*out), path);
  }
  return status;
}

LSTATUS WINAPI rec_RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                    LPDWORD length) {
  const DWORD room = length ? *length : 0;
  const LSTATUS status = RegQueryValueExA(key, name, reserved, type, data, length);
  if (noting) {
    std::string read;
    if (status == ERROR_SUCCESS && data && length) read.assign(reinterpret_cast<const char*>(data), std::min(*length, room));
    registry.push_back(play_value_line(key_path(key), text_of(name), status, read));
  }
  return status;
}

LSTATUS WINAPI rec_RegCloseKey(HKEY key) {
  const LSTATUS status = RegCloseKey(key);
  if (noting)
    for (auto k = key_paths.begin(); k != key_paths.end(); ++k)
      if (k->first == reinterpret_cast<uintptr_t>(key)) {
        key_paths.erase(k);
        break;
      }
  return status;
}

int WINAPI rec_MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT style) {
  if (noting && boxes++ == 0) first_box = play_box_line(text_of(caption), style, text_of(text));
  return IDOK;
}

void write_log(const char* outcome) {
  noting = false;
  const auto rts = module_var<uintptr_t>("rts_handle");
  play_record r;
  r.outcome = outcome;
  r.box = first_box;
  r.registry = registry;
  for (const library_line& l : libraries) {
    std::string line = l.text;
    // A main library the module kept is the one it accepted; one it let go,
    // or left loaded but did not take (a library the host loaded), it refused.
    if (l.main && l.handle) {
      if (!l.refusal.empty())
        line += ", " + l.refusal;
      else if (l.handle == rts)
        line += ", accepted";
      else if (line.rfind("loaded? ", 0) == 0)
        line += ", " + refusal_now();
    }
    r.libraries.push_back(line);
  }
  write_play_record(log_path, r);
}

void __cdecl rec_exit(int code) {
  if (noting) write_log("FAILS");
  real_exit(code);
}

int fail(const std::string& why) {
  fprintf(stderr, "diff_host: %s\n", why.c_str());
  return 3;
}

}  // namespace

int main() {
  std::string module_file;
  host_search search;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i + 1 < argc; i += 2) {
    const std::string a = utf8_of_utf16(argv[i]), v = utf8_of_utf16(argv[i + 1]);
    if (a == "--module") module_file = v;
    else if (a == "--log") log_path = v;
    else if (!take_search_option(search, a, v)) return fail("unknown option " + a);
  }
  if (module_file.empty() || search.hklm.empty() || log_path.empty()) return fail("--module, --hklm and --log are needed");

  const std::string failed = set_up_search(search);
  if (!failed.empty()) return fail(failed);

  module = LoadLibraryW(utf16_of(module_file).c_str());
  if (!module) return fail("cannot load " + module_file);
  struct row { const char* dll; const char* function; void* recorder; };
  const row rows[] = {
      {"KERNEL32.dll", "GetModuleHandleA", reinterpret_cast<void*>(&rec_GetModuleHandleA)},
      {"KERNEL32.dll", "LoadLibraryA", reinterpret_cast<void*>(&rec_LoadLibraryA)},
      {"KERNEL32.dll", "FreeLibrary", reinterpret_cast<void*>(&rec_FreeLibrary)},
      {"KERNEL32.dll", "GetProcAddress", reinterpret_cast<void*>(&rec_GetProcAddress)},
      {"ADVAPI32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(&rec_RegOpenKeyExA)},
      {"ADVAPI32.dll", "RegQueryValueExA", reinterpret_cast<void*>(&rec_RegQueryValueExA)},
      {"ADVAPI32.dll", "RegCloseKey", reinterpret_cast<void*>(&rec_RegCloseKey)},
      {"USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&rec_MessageBoxA)},
  };
  for (const row& r : rows)
    if (!replace_import(module, r.dll, r.function, r.recorder)) return fail(std::string("no import of ") + r.function);
  real_exit = reinterpret_cast<void(__cdecl*)(int)>(
      replace_import(module, "msvcrt.dll", "exit", reinterpret_cast<void*>(&rec_exit)));
  if (!real_exit) return fail("no import of exit");
  // The symbols are read now, before anything is noted.
  module_var<uint8_t>("found_major");

  const auto braxilon = reinterpret_cast<int (*)(void*)>(reinterpret_cast<void*>(GetProcAddress(module, "BRAXILON")));
  if (!braxilon) return fail("no BRAXILON");
  uint8_t block[16] = {};
  noting = true;
  braxilon(block);
  write_log("OK");
  return 0;
}
