// The first call of a process and the floor it is compared with.
//
// --record runs one first call with the import recorders in place, plus an
// ordering layer above them that keeps the calls of every kind in one list,
// with their handle arguments, which the recorders' lists of one kind each
// do not keep; the list must name what the recorders saw, kind by kind. The
// list is the floor: --replay makes exactly those calls directly in a fresh
// process of the same install (the same registry sandbox, the same stand-in,
// the module loaded but not called, so the same libraries are mapped) and
// times them; --entries replays them untimed and then times one direct
// call of each entry looked up, the first of the process as in the module's
// first call; --first-call times the module's first call without recorders,
// and --own-work the same call less the time spent inside its system calls,
// which the layer times without noting them (the entries' time stays in).
// Each timing child hands its time back as its exit code, in nanoseconds
// (0: failed).
#include "bench/first_call.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "bench/clock.h"
#include "support/harness.h"
#include "support/recorders.h"
#include "support/process.h"

namespace {

constexpr char version_record[] = "qX_QXid";  // data, read at bytes 88 and 89
constexpr int processes = 41;

// One call of the module to the system, in the order made.
struct system_call {
  char kind;         // M GetModuleHandleA, L LoadLibraryA, P GetProcAddress, F FreeLibrary,
                     // O RegOpenKeyExA, Q RegQueryValueExA, C RegCloseKey
  int from;          // the call of the list whose result is the handle argument; -1: `handle` holds it
  uint32_t handle;   // the handle argument when no call of the list gave it (a predefined key)
  uint32_t size;     // O: the access asked; Q: the buffer's size
  int ok;            // 1 when the call succeeded (a handle, an address, ERROR_SUCCESS)
  std::string text;  // module, file, entry, sub-key or value name
};

const char* function_name(char kind) {
  switch (kind) {
    case 'M': return "GetModuleHandleA";
    case 'L': return "LoadLibraryA";
    case 'P': return "GetProcAddress";
    case 'F': return "FreeLibrary";
    case 'O': return "RegOpenKeyExA";
    case 'Q': return "RegQueryValueExA";
    case 'C': return "RegCloseKey";
  }
  return "?";
}

std::string quick_folder() { return build_path("tests/rt/quick_s"); }

// The product's keys naming the quick stand-in's folder as the install
// directory of run-time 5.1, in the process's own HKEY_LOCAL_MACHINE.
void install_quick_runtime(registry_sandbox& sandbox) {
  sandbox.set("Software\\Talverin\\Quillmere\\5.1\\COBOL", "Version", REG_SZ, sz("5.1"));
  sandbox.set("Software\\Talverin\\Quillmere\\5.1\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz(quick_folder()));
}

DWORD exit_code_of(double ns) { return ns < 1 ? 1 : ns > 4e9 ? 0xFFFFFFFEu : static_cast<DWORD>(ns); }

// --- the ordering layer (--record, --own-work) -------------------------------

// Written by the layer's functions on the calling thread only.
bool keep_order;                            // false: the layer only times the calls (--own-work)
double inside_ns;                           // time spent inside the calls so far
std::vector<system_call> order;             // every call so far
std::map<uintptr_t, int> produced_by;       // handle -> the latest call of `order` that gave it
HMODULE(WINAPI* next_GetModuleHandleA)(LPCSTR);
HMODULE(WINAPI* next_LoadLibraryA)(LPCSTR);
FARPROC(WINAPI* next_GetProcAddress)(HMODULE, LPCSTR);
BOOL(WINAPI* next_FreeLibrary)(HMODULE);
LSTATUS(WINAPI* next_RegOpenKeyExA)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
LSTATUS(WINAPI* next_RegQueryValueExA)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
LSTATUS(WINAPI* next_RegCloseKey)(HKEY);

// Notes a call whose handle argument is `argument` (0 for none); a non-null
// `result` is a handle later calls may name.
void note(char kind, const void* argument, uint32_t size, bool ok, const char* text, const void* result) {
  if (!keep_order) return;
  system_call c{kind, -1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)), size, ok, text ? text : ""};
  if (const auto found = produced_by.find(reinterpret_cast<uintptr_t>(argument));
      argument && found != produced_by.end())
    c.from = found->second, c.handle = 0;
  order.push_back(c);
  if (result) produced_by[reinterpret_cast<uintptr_t>(result)] = static_cast<int>(order.size() - 1);
}

template <class Call>
auto timed(Call call) {
  const double start = now_ns();
  const auto result = call();
  inside_ns += now_ns() - start;
  return result;
}

HMODULE WINAPI order_GetModuleHandleA(LPCSTR name) {
  HMODULE h = timed([&] { return next_GetModuleHandleA(name); });
  note('M', nullptr, 0, h != nullptr, name, h);
  return h;
}

HMODULE WINAPI order_LoadLibraryA(LPCSTR name) {
  HMODULE h = timed([&] { return next_LoadLibraryA(name); });
  note('L', nullptr, 0, h != nullptr, name, h);
  return h;
}

FARPROC WINAPI order_GetProcAddress(HMODULE module, LPCSTR name) {
  FARPROC p = timed([&] { return next_GetProcAddress(module, name); });
  note('P', module, 0, p != nullptr, reinterpret_cast<uintptr_t>(name) > 0xFFFF ? name : "", nullptr);
  return p;
}

BOOL WINAPI order_FreeLibrary(HMODULE module) {
  const BOOL done = timed([&] { return next_FreeLibrary(module); });
  note('F', module, 0, done != FALSE, "", nullptr);
  return done;
}

LSTATUS WINAPI order_RegOpenKeyExA(HKEY parent, LPCSTR name, DWORD options, REGSAM access, PHKEY out) {
  const LSTATUS status = timed([&] { return next_RegOpenKeyExA(parent, name, options, access, out); });
  note('O', parent, access, status == ERROR_SUCCESS, name, status == ERROR_SUCCESS ? *out : nullptr);
  return status;
}

LSTATUS WINAPI order_RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                      LPDWORD size) {
  const DWORD given = size ? *size : 0;
  const LSTATUS status = timed([&] { return next_RegQueryValueExA(key, name, reserved, type, data, size); });
  note('Q', key, data ? given : 0, status == ERROR_SUCCESS, name, nullptr);
  return status;
}

LSTATUS WINAPI order_RegCloseKey(HKEY key) {
  const LSTATUS status = timed([&] { return next_RegCloseKey(key); });
  note('C', key, 0, status == ERROR_SUCCESS, "", nullptr);
  return status;
}

// The names the list holds for one kind, to set beside the recorders' own.
std::vector<std::string> names_of(char kind) {
  std::vector<std::string> names;
  for (const system_call& c : order)
    if (c.kind == kind) names.push_back(c.text);
  return names;
}

void write_calls(FILE* f, const std::vector<system_call>& calls) {
  for (const system_call& c : calls)
    fprintf(f, "%c %d %u %u %d %s\n", c.kind, c.from, c.handle, c.size, c.ok, c.text.c_str());
}

std::vector<system_call> read_calls(const char* path) {
  std::vector<system_call> calls;
  FILE* f = fopen(path, "r");
  if (!f) return calls;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    system_call c{};
    int text_at = 0;
    if (sscanf(line, "%c %d %u %u %d %n", &c.kind, &c.from, &c.handle, &c.size, &c.ok, &text_at) < 5) break;
    c.text = line + text_at;
    while (!c.text.empty() && (c.text.back() == '\n' || c.text.back() == '\r')) c.text.pop_back();
    calls.push_back(c);
  }
  fclose(f);
  return calls;
}

// Puts the layer above the module's imports of those functions (above the
// recorders when they are in place).
bool install_layer(HMODULE module) {
  struct row { const char* dll; const char* function; void* layer; void** next; };
  const row rows[] = {
      {"KERNEL32.dll", "GetModuleHandleA", reinterpret_cast<void*>(&order_GetModuleHandleA),
       reinterpret_cast<void**>(&next_GetModuleHandleA)},
      {"KERNEL32.dll", "LoadLibraryA", reinterpret_cast<void*>(&order_LoadLibraryA),
       reinterpret_cast<void**>(&next_LoadLibraryA)},
      {"KERNEL32.dll", "GetProcAddress", reinterpret_cast<void*>(&order_GetProcAddress),
       reinterpret_cast<void**>(&next_GetProcAddress)},
      {"KERNEL32.dll", "FreeLibrary", reinterpret_cast<void*>(&order_FreeLibrary),
       reinterpret_cast<void**>(&next_FreeLibrary)},
      {"ADVAPI32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(&order_RegOpenKeyExA),
       reinterpret_cast<void**>(&next_RegOpenKeyExA)},
      {"ADVAPI32.dll", "RegQueryValueExA", reinterpret_cast<void*>(&order_RegQueryValueExA),
       reinterpret_cast<void**>(&next_RegQueryValueExA)},
      {"ADVAPI32.dll", "RegCloseKey", reinterpret_cast<void*>(&order_RegCloseKey),
       reinterpret_cast<void**>(&next_RegCloseKey)},
  };
  for (const row& r : rows)
    if (!(*r.next = replace_import(module, r.dll, r.function, r.layer))) return false;
  return true;
}

int child_record(const char* path) {
  registry_sandbox sandbox;
  install_quick_runtime(sandbox);
  const module_under_test m = load_module();
  if (!m.handle) return 1;
  install_recorders(m);
  keep_order = true;
  if (!install_layer(m.handle)) return 1;

  uint8_t block[16] = {};
  reinterpret_cast<int (*)(void*)>(reinterpret_cast<void*>(GetProcAddress(m.handle, "BRAXILON")))(block);

  const import_log seen = recorded();
  int closes = 0;
  for (const system_call& c : order) closes += c.kind == 'C' && c.ok;
  if (names_of('M') != seen.get_module_handle || names_of('L') != seen.load_library ||
      names_of('P') != seen.get_proc_address || names_of('O') != seen.reg_open ||
      names_of('F').size() != seen.free_library.size() || closes != seen.reg_closed) {
    printf("the ordered list and the import recorders disagree\n");
    return 1;
  }
  FILE* f = fopen(path, "w");
  if (!f) return 1;
  write_calls(f, order);
  fclose(f);
  return GetModuleHandleA("ZUMRILS") ? 0 : 1;
}

// --- the timed children -----------------------------------------------------

// Makes the calls directly, each handle argument taken from the call that
// gave it here; false when any call's outcome differs from the recorded one.
bool replay(const std::vector<system_call>& calls, std::vector<uintptr_t>& results) {
  results.assign(calls.size(), 0);
  BYTE buffer[1024];
  volatile uint8_t version_bytes = 0;
  bool same = true;
  for (size_t i = 0; i < calls.size(); ++i) {
    const system_call& c = calls[i];
    const uintptr_t argument = c.from >= 0 ? results[static_cast<size_t>(c.from)] : c.handle;
    const char* text = c.text.c_str();
    bool ok = false;
    switch (c.kind) {
      case 'M':
        results[i] = reinterpret_cast<uintptr_t>(GetModuleHandleA(text));
        ok = results[i] != 0;
        break;
      case 'L':
        results[i] = reinterpret_cast<uintptr_t>(LoadLibraryA(text));
        ok = results[i] != 0;
        break;
      case 'P':
        results[i] = reinterpret_cast<uintptr_t>(GetProcAddress(reinterpret_cast<HMODULE>(argument), text));
        ok = results[i] != 0;
        if (ok && c.text == version_record)
          version_bytes = static_cast<uint8_t>(reinterpret_cast<const uint8_t*>(results[i])[88] +
                                               reinterpret_cast<const uint8_t*>(results[i])[89]);
        break;
      case 'F':
        ok = FreeLibrary(reinterpret_cast<HMODULE>(argument)) != FALSE;
        break;
      case 'O': {
        HKEY key = nullptr;
        ok = RegOpenKeyExA(reinterpret_cast<HKEY>(argument), text, 0, c.size, &key) == ERROR_SUCCESS;
        results[i] = ok ? reinterpret_cast<uintptr_t>(key) : 0;
        break;
      }
      case 'Q': {
        DWORD size = std::min<DWORD>(c.size, sizeof buffer);
        ok = RegQueryValueExA(reinterpret_cast<HKEY>(argument), text, nullptr, nullptr, c.size ? buffer : nullptr,
                              &size) == ERROR_SUCCESS;
        break;
      }
      case 'C':
        ok = RegCloseKey(reinterpret_cast<HKEY>(argument)) == ERROR_SUCCESS;
        break;
    }
    same = same && ok == (c.ok != 0);
  }
  (void)version_bytes;
  return same;
}

// The process as the module's first call finds it: the same sandbox, and
// the module loaded (it is not called), so the same libraries are mapped.
bool prepare_replay(registry_sandbox& sandbox) {
  install_quick_runtime(sandbox);
  return LoadLibraryA(module_path("").c_str()) != nullptr;
}

int child_replay(const char* path) {
  const std::vector<system_call> calls = read_calls(path);
  registry_sandbox sandbox;
  if (!prepare_replay(sandbox)) return 0;
  std::vector<uintptr_t> results;
  const double start = now_ns();
  const bool same = replay(calls, results);
  const double elapsed = now_ns() - start;
  return !calls.empty() && same ? static_cast<int>(exit_code_of(elapsed)) : 0;
}

// The entries looked up in a library, in the order looked up (the version
// record left out): the module calls each once in its first call.
std::vector<uintptr_t> entries_of(const std::vector<system_call>& calls, const std::vector<uintptr_t>& results) {
  std::vector<uintptr_t> entries;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].kind == 'P' && calls[i].text != version_record && results[i]) entries.push_back(results[i]);
  return entries;
}

int child_entries(const char* path) {
  const std::vector<system_call> calls = read_calls(path);
  registry_sandbox sandbox;
  std::vector<uintptr_t> results;
  if (!prepare_replay(sandbox) || calls.empty() || !replay(calls, results)) return 0;
  const std::vector<uintptr_t> entries = entries_of(calls, results);
  const double start = now_ns();
  for (uintptr_t e : entries) reinterpret_cast<uint32_t (*)()>(e)();  // cdecl, no arguments: each answers 0
  const double elapsed = now_ns() - start;
  return entries.empty() ? 0 : static_cast<int>(exit_code_of(elapsed));
}

// The first call's time, of the module `variant` (module_path);
// with `less_system_work`, the time less what it spent inside the module's
// system calls, timed by the layer.
int child_first_call(bool less_system_work, const char* variant) {
  registry_sandbox sandbox;
  install_quick_runtime(sandbox);
  HMODULE module = LoadLibraryA(module_path(variant).c_str());
  const auto braxilon = module ? reinterpret_cast<int (*)(void*)>(reinterpret_cast<void*>(
                                     GetProcAddress(module, "BRAXILON")))
                               : nullptr;
  if (!braxilon || (less_system_work && !install_layer(module))) return 0;
  uint8_t block[16] = {};
  const double start = now_ns();
  braxilon(block);
  const double elapsed = now_ns() - start;
  return GetModuleHandleA("ZUMRILS") ? static_cast<int>(exit_code_of(elapsed - inside_ns)) : 0;
}

// --- the parent -------------------------------------------------------------

// Runs this program again with args; its exit code, or 0.
DWORD run_self(const std::vector<std::string>& args) {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  process_start how;
  how.keep_output = false;
  how.inherit = false;
  started_process p = start_process(self, args, how);
  const process_run run = wait_for_process(p, 60000);
  return run.ran ? run.code : 0;
}

struct samples {
  std::vector<double> ns;
  double median() const {
    if (ns.empty()) return 0;
    std::vector<double> sorted = ns;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double least() const { return ns.empty() ? 0 : *std::min_element(ns.begin(), ns.end()); }
  void add(DWORD code) {
    if (code) ns.push_back(code);
  }
};

void print_row(const char* what, const samples& s) {
  printf("  %-58s %8.1f %8.1f  (%d ok)\n", what, s.median() / 1e3, s.least() / 1e3, static_cast<int>(s.ns.size()));
}

}  // namespace

int first_call_child(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const char* path = argc > 2 ? argv[2] : "";
  if (mode == "--record") return child_record(path);
  if (mode == "--replay") return child_replay(path);
  if (mode == "--entries") return child_entries(path);
  if (mode == "--first-call") return child_first_call(false, path);
  if (mode == "--own-work") return child_first_call(true, path);
  return -1;
}

void print_first_call() {
  const std::string path = build_path("tests/first_call_system_work.txt");
  if (run_self({"--record", path}) != 0) {
    printf("\nthe first call could not be recorded\n");
    return;
  }
  const std::vector<system_call> calls = read_calls(path.c_str());
  printf("\nthe system work of one first call, as recorded through the import recorders (%d calls):\n",
         static_cast<int>(calls.size()));
  for (size_t i = 0; i < calls.size(); ++i) {
    const system_call& c = calls[i];
    char handle[16];
    snprintf(handle, sizeof handle, "%#x", c.handle);
    std::string argument = c.from >= 0                                                     ? "#" + std::to_string(c.from)
                           : c.handle == reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE) ? "HKLM"
                           : c.handle                                                    ? handle
                                                                                         : "";
    if (!c.text.empty()) argument += (argument.empty() ? "" : ", ") + c.text;
    printf("  %2d %s(%s)%s\n", static_cast<int>(i), function_name(c.kind), argument.c_str(), c.ok ? "" : " fails");
  }

  // The module as shipped, and the same built without stack protection.
  samples first, work, entries, own, first_unprotected, own_unprotected;
  struct mode { samples* into; std::vector<std::string> arguments; };
  const mode modes[] = {{&first, {"--first-call", ""}}, {&first_unprotected, {"--first-call", unprotected_variant}},
                        {&work, {"--replay", path}}, {&entries, {"--entries", path}},
                        {&own, {"--own-work", ""}}, {&own_unprotected, {"--own-work", unprotected_variant}}};
  constexpr int mode_count = sizeof modes / sizeof modes[0];
  // Each round starts with the next mode, so no mode always follows the same one.
  for (int round = 0; round < processes; ++round)
    for (int i = 0; i < mode_count; ++i) {
      const mode& m = modes[(round + i) % mode_count];
      m.into->add(run_self(m.arguments));
    }
  printf("\nfirst call of a process against the quick stand-in, us (median, least; %d processes each):\n", processes);
  print_row("BRAXILON, discovery through the registry and binding", first);
  print_row("  the same module without stack protection", first_unprotected);
  print_row("the same system work made directly (the list above)", work);
  print_row("inside the stand-in's entries (each called once, directly)", entries);
  const double rest = first.median() - work.median() - entries.median();
  if (!first.ns.empty() && !work.ns.empty() && !entries.ns.empty())
    printf("  %-58s %8.1f\n", "the rest: the module's own work (first - system - entries)", rest / 1e3);
  print_row("within each first call: its time less its system calls'", own);
  print_row("  the same module without stack protection", own_unprotected);
  if (work.median() > 0) {
    printf("  %-58s %8.2f %8.2f\n", "ratio first call / system work", first.median() / work.median(),
           first.least() / work.least());
    printf("  %-58s %8.2f %8.2f\n", "  without stack protection", first_unprotected.median() / work.median(),
           first_unprotected.least() / work.least());
  }
}
