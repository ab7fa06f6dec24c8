// The recorders: see watch.h.
#include "explain/watch.h"
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include "binding/runtime_interface.h"
#include "peimage/pe_view.h"

// Stands between the watched module and the system functions it binds with. install_watch must
// come first, because it puts the recorders into the module's imports; without it a stub's `exit`
// would end the process. bind_through_stub then sets the entry index, arms the jump out of `exit`
// and runs one stub, whose system calls land in the recorders. These append to a single list, read
// through watched(), and the registry ones also share a list of open keys, so that a later query
// can be shown with its full path.
extern "C" void harmless_target() {}

namespace {

// The watch's state. Written by the recorders on the thread that binds (the
// module starts no threads); read by the report after binding.
std::vector<watched_call> calls;   // what was noted, in order
bool noting = true;                // false once the report is done: recorders only pass through
int current_entry = -1;            // the stub being bound; -1 before the first
jmp_buf exit_point;                // where `exit` returns to while exit_armed
// While this is false, rec_exit ends the process for real, since exit_point may then name a frame
// that has already returned.
volatile bool exit_armed = false;  // set by bind_through_stub around its call
std::vector<std::pair<uintptr_t, std::string>> key_paths;  // keys the module holds open, with their paths

// Empty for a null handle, which GetModuleFileNameA would take to mean the program itself. The
// call can change the last error, so recorders save that first.
std::string file_of(HMODULE module) {
  char path[MAX_PATH] = {};
  if (!module || !GetModuleFileNameA(module, path, sizeof path)) return std::string();
  return path;
}

// The reference points into the vector, so it must be filled in before the next note can move the
// elements.
watched_call& note(call_kind kind) {
  calls.push_back(watched_call{kind, current_entry, {}, {}, 0, 0, 0, 0, 0, {}, {}, false, 0, 0});
  return calls.back();
}

// Paths build up from the parent: opening "A" under HKLM is kept as "HKLM\A", and opening "B"
// under that handle gives "HKLM\A\B". A handle not opened through the recorder shows as "(key)".
std::string key_path(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKLM";
  for (const auto& k : key_paths)
    if (k.first == reinterpret_cast<uintptr_t>(key)) return k.second;
  return "(key)";
}

HMODULE WINAPI rec_GetModuleHandleA(LPCSTR name) {
  HMODULE h = GetModuleHandleA(name);
  // Saved at once and put back before returning, because the noting below makes system calls of
  // its own and the module must see the real call's error.
  const DWORD error = GetLastError();
  if (noting) {
    watched_call& c = note(call_kind::module_handle);
    c.name = name ? name : "";
    c.result = reinterpret_cast<uintptr_t>(h);
    c.file = file_of(h);
  }
  SetLastError(error);
  return h;
}

HMODULE WINAPI rec_LoadLibraryA(LPCSTR name) {
  HMODULE h = LoadLibraryA(name);
  const DWORD error = GetLastError();
  if (noting) {
    watched_call& c = note(call_kind::load_library);
    c.name = name ? name : "";
    c.result = reinterpret_cast<uintptr_t>(h);
    c.status = h ? 0 : static_cast<long>(error);
    c.file = file_of(h);
  }
  SetLastError(error);
  return h;
}

BOOL WINAPI rec_FreeLibrary(HMODULE module) {
  // Asked before the release, since afterwards the handle may no longer name a loaded module.
  std::string file = noting ? file_of(module) : std::string();
  const BOOL done = FreeLibrary(module);
  const DWORD error = GetLastError();
  if (noting) {
    watched_call& c = note(call_kind::free_library);
    c.handle = reinterpret_cast<uintptr_t>(module);
    c.result = static_cast<uintptr_t>(done);
    c.file = file;
  }
  SetLastError(error);
  return done;
}

FARPROC WINAPI rec_GetProcAddress(HMODULE module, LPCSTR name) {
  FARPROC found = GetProcAddress(module, name);
  const DWORD error = GetLastError();
  // Must precede the strcmp, which would read an ordinal as a pointer.
  if (reinterpret_cast<uintptr_t>(name) <= 0xFFFF) return found;  // by ordinal: not the binder's
  const bool version_record = strcmp(name, version_record_export) == 0;
  if (noting) {
    watched_call& c = note(call_kind::proc_address);
    c.name = name;
    c.handle = reinterpret_cast<uintptr_t>(module);
    c.result = reinterpret_cast<uintptr_t>(found);
    c.status = found ? 0 : static_cast<long>(error);
    c.file = file_of(module);
    if (version_record && found) {
      const auto* record = reinterpret_cast<const uint8_t*>(found);
      c.has_version = true;
      c.major = record[version_record_major_offset];
      c.minor = record[version_record_minor_offset];
    }
  }
  SetLastError(error);
  // A failed look-up stays null, so the module takes its own failure path.
  if (found && !version_record) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&harmless_target));
  return found;
}

LSTATUS WINAPI rec_RegOpenKeyExA(HKEY parent, LPCSTR name, DWORD options, REGSAM access, PHKEY out) {
  const LSTATUS status = RegOpenKeyExA(parent, name, options, access, out);
  if (noting) {
    watched_call& c = note(call_kind::reg_open);
    c.name = name ? name : "";
    c.key = key_path(parent) + (c.name.empty() ? "" : "\\" + c.name);
    c.handle = reinterpret_cast<uintptr_t>(parent);
    c.status = status;
    if (status == ERROR_SUCCESS) {
      c.result = reinterpret_cast<uintptr_t>(*out);
      key_paths.emplace_back(c.result, c.key);
    }
  }
  return status;
}

LSTATUS WINAPI rec_RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                    LPDWORD length) {
  DWORD own_type = 0;
  // The call overwrites *length with the value's size, so the room offered is kept beforehand.
  const DWORD room = length ? *length : 0;
  const LSTATUS status = RegQueryValueExA(key, name, reserved, type ? type : &own_type, data, length);
  if (noting) {
    watched_call& c = note(call_kind::reg_query);
    c.name = name ? name : "";
    c.key = key_path(key);
    c.handle = reinterpret_cast<uintptr_t>(key);
    c.status = status;
    c.type = type ? *type : own_type;
    c.length = length ? *length : 0;
    // Here result holds the buffer size offered, not a handle: a 12-byte value read into 260 bytes
    // gives result 260 and length 12.
    c.result = room;
    // A size query with null data succeeds without bytes, and a buffer too small fails with the
    // needed size in length; both leave data empty.
    if (status == ERROR_SUCCESS && data && length)
      c.data.assign(reinterpret_cast<const char*>(data), std::min<DWORD>(*length, room));
  }
  return status;
}

LSTATUS WINAPI rec_RegCloseKey(HKEY key) {
  const LSTATUS status = RegCloseKey(key);
  if (noting) {
    watched_call& c = note(call_kind::reg_close);
    // Looked up before the entry is erased below, or the path would be lost.
    c.key = key_path(key);
    c.handle = reinterpret_cast<uintptr_t>(key);
    c.status = status;
    // The handle may come back for another key.
    for (auto k = key_paths.begin(); k != key_paths.end(); ++k)
      if (k->first == c.handle) {
        key_paths.erase(k);
        break;
      }
  }
  return status;
}

int WINAPI rec_MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  if (noting) {
    watched_call& c = note(call_kind::message_box);
    c.name = text ? text : "";
    c.key = caption ? caption : "";
    c.handle = reinterpret_cast<uintptr_t>(owner);
    c.type = style;
  }
  return IDOK;
}

void __cdecl rec_exit(int code) {
  if (noting) note(call_kind::exit_call).status = code;
  if (exit_armed) {
    // Disarmed before the jump, as call_stub's own reset is skipped on this way out.
    exit_armed = false;
    longjmp(exit_point, 1);
  }
  exit(code);
}

}  // namespace

const std::vector<watched_call>& watched() { return calls; }

// Stops at the first import that can't be patched, leaving the earlier ones patched; *missing is
// written only then, in the form "USER32.dll!MessageBoxA".
bool install_watch(HMODULE module, std::string* missing) {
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
      {"msvcrt.dll", "exit", reinterpret_cast<void*>(&rec_exit)},
  };
  for (const row& r : rows)
    if (!patch_import(module, r.dll, r.function, r.recorder)) {
      *missing = std::string(r.dll) + "!" + r.function;
      return false;
    }
  return true;
}

// The recorders stay in the import table: look-ups still answer harmless_target and boxes stay
// hidden, but the list stops growing.
void stop_noting() { noting = false; }

namespace {
// Kept apart, with nothing to destroy in its frame, because `exit` comes back
// here through longjmp.
bool call_stub(const uint8_t* stub) {
  // Gives 0 when first called and 1 when rec_exit jumps back. Arming comes after it, because
  // exit_point holds nothing to return to until then.
  if (setjmp(exit_point)) return true;
  exit_armed = true;
  reinterpret_cast<void (*)()>(const_cast<uint8_t*>(stub))();
  exit_armed = false;
  return false;
}
}  // namespace

bool bind_through_stub(const uint8_t* stub, int index) {
  current_entry = index;
  return call_stub(stub);
}
