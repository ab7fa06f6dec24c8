// A host program for braxilon-explain --pid: a real program that sets up
// its own DLL search, loads one or more copies of braxilon.dll, calls
// BRAXILON and then stays alive for the tool to read, as a customer's
// program does with the module's box on the screen. Recorders in each
// copy's import of GetProcAddress note every look-up the binder makes (the
// entry, the library's file, the address given back, the error), so that a
// test can hold what the tool decodes from the stubs against what the host
// saw; the log is written whole each time it changes, and ends "ready" once
// the host has done all it does before it waits: its box is up, or it holds.
//
//   live_host.exe --hklm KEY --log FILE [--module PATH]... [--preload FILE]...
//                 [--dll-directory DIR] [--path LIST] [--add-dll-directory DIR]...
//                 [--default-dll-directories FLAGS] [--calls N] [--bind-all]
//                 [--hold EVENT [--again]] [--hang-box] [--end-on-gettext] [--ticker MAPPING]
//                 [--held-rewrite ENTRY] [--held-discovery]
//
// --calls N: BRAXILON calls on the first copy (1; 0 none). --bind-all: then a
// call through every stub the calls left unbound. --hold EVENT: then wait
// until the named event is set, and with --again call BRAXILON once more;
// the exit code is 0 when every call gave status 4. --hang-box: the thread
// of the module's box stops answering 300 ms into the box. --end-on-gettext:
// the process ends (code 3) when its box is asked for its text. --ticker
// MAPPING: a thread that ticks every millisecond into the named mapping
// (live_ticks), and the threads the process starts are counted there.
// --held-rewrite ENTRY: after the calls, a thread binds ENTRY's stub and is
// held by a watchpoint just after the rewrite's first store (EB FE, its
// claim taken) until the --hold event is set, or for watch_wait_ms.
// --held-discovery: the call of BRAXILON runs on a thread of its own, and
// the module's first LoadLibraryA, inside discovery, waits there until the
// --hold event is set.
#include <windows.h>
#include <shellapi.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "binding/stub_format.h"
#include "live/live_ticks.h"
#include "support/host_search.h"
#include "support/process.h"
#include "support/test_support.h"
#include "support/watchpoints.h"

namespace {

std::string log_path;
std::vector<std::string> lookups;  // one line per look-up, in order
bool boxed = false;
int status_calls = 0, status_fours = 0;
live_ticks* ticks = nullptr;

std::string file_of(HMODULE h) {
  wchar_t path[32768];
  const DWORD n = h ? GetModuleFileNameW(h, path, 32768) : 0;
  return utf8_of_utf16(std::wstring(path, n));
}

void write_log(bool ready = false) {
  std::string text;
  for (const std::string& l : lookups) text += l + "\n";
  if (boxed) text += "box\n";
  text += "calls " + std::to_string(status_calls) + " " + std::to_string(status_fours) + "\n";
  text += "pid " + std::to_string(GetCurrentProcessId()) + "\n";
  if (ready) text += "ready\n";
  const std::wstring tmp = utf16_of(log_path + ".tmp");
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  // The test may have the log open just then, which keeps it from being replaced.
  for (int tries = 0; tries < 2000 && !MoveFileExW(tmp.c_str(), utf16_of(log_path).c_str(), MOVEFILE_REPLACE_EXISTING);
       ++tries)
    Sleep(1);
}

FARPROC WINAPI rec_GetProcAddress(HMODULE h, LPCSTR name) {
  const FARPROC found = GetProcAddress(h, name);
  const DWORD error = GetLastError();
  if (reinterpret_cast<uintptr_t>(name) > 0xFFFF) {
    char line[64];
    snprintf(line, sizeof line, "\t%08lX\t%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(found)),
             found ? 0ul : static_cast<unsigned long>(error));
    lookups.push_back("lookup " + std::string(name) + "\t" + file_of(h) + line);
  }
  SetLastError(error);
  return found;
}

// --held-discovery: set once a LoadLibraryA of the module's waits for the hold
// event; null otherwise.
HANDLE in_load = nullptr;
HANDLE hold_event = nullptr;

HMODULE WINAPI rec_LoadLibraryA(LPCSTR name) {
  if (in_load) {
    SetEvent(in_load);
    WaitForSingleObject(hold_event, INFINITE);
  }
  return LoadLibraryA(name);
}

int WINAPI rec_MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  boxed = true;
  write_log(true);
  return MessageBoxA(owner, text, caption, style);
}

void CALLBACK hang(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  Sleep(120000);
}

LRESULT CALLBACK end_on_gettext(int code, WPARAM w, LPARAM l) {
  const auto* m = reinterpret_cast<const CWPSTRUCT*>(l);
  // Only a question from another thread: the box asks its own text as it paints.
  if (code >= 0 && m->message == WM_GETTEXT && InSendMessage()) TerminateProcess(GetCurrentProcess(), 3);
  return CallNextHookEx(nullptr, code, w, l);
}

void count_thread(DWORD reason, void*) {
  if (ticks && reason == DLL_THREAD_ATTACH) InterlockedIncrement(&ticks->threads_started);
}

DWORD WINAPI tick(void*) {
  LARGE_INTEGER frequency, last, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&last);
  for (;;) {
    Sleep(1);
    QueryPerformanceCounter(&now);
    const uint32_t gap_us = static_cast<uint32_t>((now.QuadPart - last.QuadPart) * 1000000 / frequency.QuadPart);
    last = now;
    if (gap_us > ticks->longest_gap_us) ticks->longest_gap_us = gap_us;
    InterlockedIncrement(&ticks->count);
  }
}

DWORD WINAPI bind_held(void* stub) {
  reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(stub)(0, 0);
  return 0;
}

int fail(const std::string& why) {
  fprintf(stderr, "live_host: %s\n", why.c_str());
  return 9;
}

int call_braxilon(HMODULE module) {
  using program = int (*)(void*);
  const auto braxilon = reinterpret_cast<program>(reinterpret_cast<void*>(GetProcAddress(module, "BRAXILON")));
  if (!braxilon) return fail("no BRAXILON");
  uint8_t block[16] = {};
  braxilon(block);
  uint32_t status;
  memcpy(&status, block + 5, 4);
  ++status_calls;
  if (status == 4) ++status_fours;
  write_log();
  return 0;
}

DWORD WINAPI call_on_thread(void* module) { return static_cast<DWORD>(call_braxilon(static_cast<HMODULE>(module))); }

}  // namespace

int main() {
  std::string hold, ticker, held_entry;
  bool bind_all = false, again = false, hang_box = false, gettext_ends = false, held_discovery = false;
  int calls = 1;
  std::vector<std::string> modules;
  host_search search;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) {
    const std::string a = utf8_of_utf16(argv[i]);
    if (a == "--bind-all") { bind_all = true; continue; }
    if (a == "--again") { again = true; continue; }
    if (a == "--hang-box") { hang_box = true; continue; }
    if (a == "--end-on-gettext") { gettext_ends = true; continue; }
    if (a == "--held-discovery") { held_discovery = true; continue; }
    if (i + 1 >= argc) return fail(a + " needs a value");
    const std::string v = utf8_of_utf16(argv[++i]);
    if (a == "--module") modules.push_back(v);
    else if (a == "--log") log_path = v;
    else if (a == "--calls") calls = atoi(v.c_str());
    else if (a == "--hold") hold = v;
    else if (a == "--ticker") ticker = v;
    else if (a == "--held-rewrite") held_entry = v;
    else if (!take_search_option(search, a, v)) return fail("unknown option " + a);
  }
  if (search.hklm.empty() || log_path.empty()) return fail("--hklm and --log are needed");

  HANDLE event = hold.empty() ? nullptr : CreateEventA(nullptr, TRUE, FALSE, hold.c_str());
  if (held_discovery && !event) return fail("--held-discovery needs --hold");
  if (!ticker.empty()) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, ticker.c_str());
    ticks = mapping ? static_cast<live_ticks*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(live_ticks))) : nullptr;
    if (!ticks) return fail("no mapping " + ticker);
    char hook[16];
    snprintf(hook, sizeof hook, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&count_thread)));
    SetEnvironmentVariableA("BRAXILON_HOST_HOOK", hook);
    if (!LoadLibraryA(build_path("tests/hosts/host_hook.dll").c_str())) return fail("no host_hook.dll");
    CreateThread(nullptr, 0, &tick, nullptr, 0, nullptr);
  }

  // The host's own search set-up, in the order a host makes it.
  const std::string failed = set_up_search(search);
  if (!failed.empty()) return fail(failed);

  std::vector<HMODULE> loaded;
  for (const std::string& m : modules) {
    HMODULE h = LoadLibraryW(utf16_of(m).c_str());
    if (!h) return fail("cannot load " + m);
    if (held_discovery && !replace_import(h, "KERNEL32.dll", "LoadLibraryA", reinterpret_cast<void*>(&rec_LoadLibraryA)))
      return fail("cannot record the imports of " + m);
    if (!replace_import(h, "KERNEL32.dll", "GetProcAddress", reinterpret_cast<void*>(&rec_GetProcAddress)) ||
        !replace_import(h, "USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&rec_MessageBoxA)))
      return fail("cannot record the imports of " + m);
    loaded.push_back(h);
  }
  if (hang_box) SetTimer(nullptr, 0, 300, &hang);
  if (gettext_ends) SetWindowsHookExW(WH_CALLWNDPROC, &end_on_gettext, nullptr, GetCurrentThreadId());
  write_log();
  HANDLE caller = nullptr;
  if (held_discovery && !loaded.empty()) {
    // The call on a thread of its own, held inside discovery's load.
    hold_event = event;
    in_load = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    caller = CreateThread(nullptr, 0, &call_on_thread, loaded[0], 0, nullptr);
    if (!caller || WaitForSingleObject(in_load, 30000) != WAIT_OBJECT_0) return fail("discovery was not held");
    calls = 0;
  }
  for (int c = 0; c < calls && !loaded.empty(); ++c)
    if (call_braxilon(loaded[0])) return 9;
  if (bind_all && !loaded.empty()) {
    for (unsigned char* stub : all_stubs(loaded[0]))
      if (stub_state_of(stub) == stub_state::unbound) reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(stub)(0, 0);
    write_log();
  }
  HANDLE held = nullptr;
  if (!held_entry.empty() && !loaded.empty()) {
    unsigned char* stub = find_stub(loaded[0], held_entry.c_str());
    if (!stub) return fail("no stub for " + held_entry);
    traps.stub = stub;
    traps.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    traps.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    held = start_watched(&bind_held, stub, {{stub, 2, false}});
    if (!held || WaitForSingleObject(traps.held, watch_wait_ms) != WAIT_OBJECT_0) return fail("the rewrite was not held");
  }
  write_log(true);
  if (event) {
    WaitForSingleObject(event, INFINITE);
    if (caller) WaitForSingleObject(caller, 30000);
    if (held) {
      SetEvent(traps.go);
      WaitForSingleObject(held, watch_wait_ms);
    }
    if (again && !loaded.empty() && call_braxilon(loaded[0])) return 9;
  }
  return status_fours == status_calls ? 0 : 1;
}
