// The recorders: see watch.h. tests/differential/host.cpp repeats them on purpose: an oracle shares no code with the tool.
#include "explain/observe/watch.h"
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include "binding/runtime_interface.h"
#include "explain/observe/search.h"
#include "explain/text/encoding.h"
#include "peimage/pe_view.h"

// Stands between the loaded module and the nine system functions it binds with. install_watch sets
// the observation and points the module's imports at the rec_ functions. bind_through_stub then
// sets current_entry and runs one stub, so that each event recorded meanwhile carries that entry's
// index. A recorder makes the real call, except for the box and an armed exit, then appends its
// event and hands the module the result. The recorders share the open keys' paths and the jump
// buffer, and none of this state is locked, so binding must stay on one thread.
extern "C" void harmless_target() {}

const char* const system_libraries[4] = {"KERNEL32.dll", "ADVAPI32.dll", "USER32.dll", "msvcrt.dll"};

namespace {

// The watch's state, written by the recorders on the one thread that binds
// (the module starts no threads).
observation* seen;                 // where events go; null before install_watch
bool recording = true;             // false once the observation is done: recorders only pass through
int current_entry = -1;            // the stub being bound; -1 before the first
jmp_buf exit_point;                // where `exit` and a stop return to while exit_armed
volatile bool exit_armed = false;  // set by bind_through_stub around its call
std::vector<std::pair<uintptr_t, std::string>> key_paths;  // keys the module holds open, with their paths
child_progress* progress;          // where calls are counted; null: not counted (count_calls)
uint32_t stop_at = 0;              // the call at which the binding stops instead; 0 never

// The jump values of exit_point.
constexpr int jumped_from_exit = 1, jumped_from_stop = 2;

// Ends the binding here, at a call a program would not get past: back to
// bind_through_stub.
void stop_binding(stop_kind kind, uint32_t limit_s) {
  seen->stop = {kind, static_cast<int32_t>(seen->events.size()) - 1, limit_s};
  if (exit_armed) {
    exit_armed = false;
    longjmp(exit_point, jumped_from_stop);
  }
}

// A name the module passed to the system, in ANSI, as the observation keeps it.
std::string text_of(const char* ansi) { return ansi ? utf8_of(ansi) : std::string(); }

// Keeps the low 32 bits, the width the events have for a handle.
uint32_t handle_value(const void* h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

// The reference points into the events vector, so it holds only until the next record call; a
// recorder fills its event before anything else can append one.
event& record(event_kind kind) {
  seen->events.push_back(event{kind, current_entry, {}, {}, {}, {}, 0});
  return seen->events.back();
}

// HKLM is predefined and never opened through the recorder, so it is named here and not looked up.
// A key whose opening was not recorded gives "(key)".
std::string key_path(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKLM";
  for (const auto& k : key_paths)
    if (k.first == reinterpret_cast<uintptr_t>(key)) return k.second;
  return "(key)";
}

// The loader's search now, as an index into seen->searches: a new entry
// only when it differs from the last.
int32_t search_now() {
  // The folders the host added are passed in because the loader does not tell them. Two searches
  // count as the same when their folder paths match in order; the labels are not compared.
  search_snapshot s = loader_search(seen->host.added_directories);
  std::vector<search_snapshot>& all = seen->searches;
  if (all.empty() || folder_paths(all.back()) != folder_paths(s)) all.push_back(std::move(s));
  return static_cast<int32_t>(all.size() - 1);
}

HMODULE WINAPI rec_GetModuleHandleA(LPCSTR name) {
  begin_call(call_kind::probe, text_of(name));
  HMODULE h = GetModuleHandleA(name);
  const DWORD error = GetLastError();
  end_call();
  if (recording) record(event_kind::probe).library = {text_of(name), handle_value(h), 0, file_of_module(h), -1};
  SetLastError(error);
  return h;
}

HMODULE WINAPI rec_LoadLibraryA(LPCSTR name) {
  const int32_t search = recording ? search_now() : -1;
  if (!begin_call(call_kind::load, text_of(name))) {
    // The start-up of this library did not end in the first run: a program waits here for ever.
    if (recording) record(event_kind::load).library = {text_of(name), 0, 0, "", search};
    stop_binding(stop_kind::start_up_hung, start_up_limit_ms / 1000);
  }
  HMODULE h = LoadLibraryA(name);
  const DWORD error = GetLastError();
  end_call();
  if (recording) record(event_kind::load).library = {text_of(name), handle_value(h), h ? 0 : error, file_of_module(h), search};
  SetLastError(error);
  return h;
}

BOOL WINAPI rec_FreeLibrary(HMODULE module) {
  std::string file = recording || progress ? file_of_module(module) : std::string();
  begin_call(call_kind::other, file);
  const BOOL done = FreeLibrary(module);
  const DWORD error = GetLastError();
  end_call();
  if (recording) record(event_kind::unload).library = {"", handle_value(module), static_cast<uint32_t>(done), file, -1};
  SetLastError(error);
  return done;
}

FARPROC WINAPI rec_GetProcAddress(HMODULE module, LPCSTR name) {
  const bool by_name = reinterpret_cast<uintptr_t>(name) > 0xFFFF;
  begin_call(call_kind::lookup, by_name ? text_of(name) : std::string());
  FARPROC found = GetProcAddress(module, name);
  const DWORD error = GetLastError();
  end_call();
  if (!by_name) return found;  // by ordinal: not the binder's
  const bool version_record = strcmp(name, version_record_export) == 0;
  bool unreadable = false;
  if (recording) {
    lookup_call& c = record(event_kind::lookup).lookup;
    c = {text_of(name), handle_value(module), found != nullptr, found ? 0 : error, file_of_module(module), false, 0, 0};
    if (version_record && found) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(found);
      // Read only where the process has bytes: a record that lies outside its image faults the module.
      if (version_record_readable(bytes)) {
        c.has_version = true;
        c.major = bytes[version_record_major_offset];
        c.minor = bytes[version_record_minor_offset];
      } else {
        c.record_unreadable = true, c.record_address = handle_value(bytes);
        unreadable = true;
      }
    }
  }
  if (unreadable) stop_binding(stop_kind::version_record_unreadable, 0);
  SetLastError(error);
  if (found && !version_record) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&harmless_target));
  return found;
}

LSTATUS WINAPI rec_RegOpenKeyExA(HKEY parent, LPCSTR name, DWORD options, REGSAM access, PHKEY out) {
  begin_call(call_kind::registry, text_of(name));
  const LSTATUS status = RegOpenKeyExA(parent, name, options, access, out);
  end_call();
  if (recording) {
    registry_call& c = record(event_kind::key_open).registry;
    c.name = text_of(name);
    c.path = key_path(parent) + (c.name.empty() ? "" : "\\" + c.name);
    c.status = status;
    if (status == ERROR_SUCCESS) key_paths.emplace_back(reinterpret_cast<uintptr_t>(*out), c.path);
  }
  return status;
}

LSTATUS WINAPI rec_RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                    LPDWORD length) {
  DWORD own_type = 0;
  const DWORD room = length ? *length : 0;
  begin_call(call_kind::registry, text_of(name));
  const LSTATUS status = RegQueryValueExA(key, name, reserved, type ? type : &own_type, data, length);
  end_call();
  if (recording) {
    registry_call& c = record(event_kind::value_read).registry;
    c = {text_of(name), key_path(key), status, type ? *type : own_type, length ? *length : 0, room, ""};
    if (status == ERROR_SUCCESS && data && length)
      c.data.assign(reinterpret_cast<const char*>(data), std::min<DWORD>(*length, room));
  }
  return status;
}

LSTATUS WINAPI rec_RegCloseKey(HKEY key) {
  begin_call(call_kind::registry, std::string());
  const LSTATUS status = RegCloseKey(key);
  end_call();
  if (recording) {
    registry_call& c = record(event_kind::key_close).registry;
    c.path = key_path(key);
    c.status = status;
    // The handle may come back for another key.
    for (auto k = key_paths.begin(); k != key_paths.end(); ++k)
      if (k->first == reinterpret_cast<uintptr_t>(key)) {
        key_paths.erase(k);
        break;
      }
  }
  return status;
}

// Answers IDOK as if the user had closed the box, so the module goes on to whatever it does after
// it.
int WINAPI rec_MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT style) {
  if (recording) record(event_kind::box).box = {text_of(text), text_of(caption), style};
  return IDOK;
}

void __cdecl rec_exit(int code) {
  if (recording) record(event_kind::exit_call).exit_code = code;
  if (exit_armed) {
    exit_armed = false;
    longjmp(exit_point, jumped_from_exit);
  }
  exit(code);
}

// The recorders, in the order of watched_imports.
void* const recorders[] = {
    reinterpret_cast<void*>(&rec_GetModuleHandleA), reinterpret_cast<void*>(&rec_LoadLibraryA),
    reinterpret_cast<void*>(&rec_FreeLibrary),      reinterpret_cast<void*>(&rec_GetProcAddress),
    reinterpret_cast<void*>(&rec_RegOpenKeyExA),    reinterpret_cast<void*>(&rec_RegQueryValueExA),
    reinterpret_cast<void*>(&rec_RegCloseKey),      reinterpret_cast<void*>(&rec_MessageBoxA),
    reinterpret_cast<void*>(&rec_exit),
};

// Kept apart, with nothing to destroy in its frame, because `exit` and a
// stop come back here through longjmp.
stub_call call_stub(const uint8_t* stub) {
  const int jumped = setjmp(exit_point);
  if (jumped) return jumped == jumped_from_stop ? stub_call::stopped : stub_call::exited;
  exit_armed = true;
  reinterpret_cast<void (*)()>(const_cast<uint8_t*>(stub))();
  exit_armed = false;
  return stub_call::returned;
}

}  // namespace

bool readable(const void* p, size_t n) {
  const auto* at = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(at + i, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT ||
        (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) || !mbi.Protect)
      return false;
  }
  return true;
}

bool version_record_readable(const void* record) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  return readable(bytes + version_record_major_offset, 1) && readable(bytes + version_record_minor_offset, 1);
}

std::string file_of_module(HMODULE module) {
  wchar_t path[32768];
  const DWORD n = module ? GetModuleFileNameW(module, path, sizeof path / sizeof *path) : 0;
  return utf8_of_wide(path, n);
}

const char* const watched_imports[] = {
    "KERNEL32.dll!GetModuleHandleA", "KERNEL32.dll!LoadLibraryA", "KERNEL32.dll!FreeLibrary",
    "KERNEL32.dll!GetProcAddress",   "ADVAPI32.dll!RegOpenKeyExA", "ADVAPI32.dll!RegQueryValueExA",
    "ADVAPI32.dll!RegCloseKey",      "USER32.dll!MessageBoxA",     "msvcrt.dll!exit",
    nullptr,
};
// The two tables are matched by index alone, so a new import needs its recorder at the same
// position. The one extra element is the closing null.
static_assert(sizeof watched_imports / sizeof *watched_imports == sizeof recorders / sizeof *recorders + 1);

bool install_watch(HMODULE module, observation* into, std::string* missing) {
  // Set before the first import is patched, since record writes through it without a test.
  seen = into;
  for (size_t i = 0; watched_imports[i]; ++i) {
    const std::string import = watched_imports[i];
    const size_t bang = import.find('!');
    // "KERNEL32.dll!LoadLibraryA" is cut at the mark into the DLL and the function. The first
    // import that cannot be patched ends the loop, and those patched before it stay patched.
    if (!patch_import(module, import.substr(0, bang).c_str(), import.substr(bang + 1).c_str(), recorders[i])) {
      *missing = import;
      return false;
    }
  }
  return true;
}

void stop_recording() { recording = false; }

stub_call bind_through_stub(const uint8_t* stub, int index) {
  current_entry = index;
  return call_stub(stub);
}

void count_calls(child_progress* counted, uint32_t stop_at_call) {
  progress = counted;
  stop_at = stop_at_call;
}

bool begin_call(call_kind kind, const std::string& name) {
  if (!progress) return true;
  progress->kind = static_cast<uint32_t>(kind);
  copy_cut(progress->name, sizeof progress->name, name.c_str());
  MemoryBarrier();
  const uint32_t number = progress->begun + 1;
  progress->begun = number;
  return !(stop_at && number == stop_at);
}

void end_call() {
  if (progress) progress->ended = progress->ended + 1;
}
