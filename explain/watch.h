// braxilon-explain's watch on the loaded module: recorders put in the
// module's import table in place of the system functions it binds with.
// Each calls the real function and notes what the module asked and got, with
// three exceptions that keep the tool from calling any run-time entry: a
// look-up that finds an entry answers harmless_target instead (the version
// record qX_QXid passes through, as the module reads it), MessageBoxA is
// noted and not shown, and `exit` jumps back to the call that
// bind_through_stub made. The libraries the module loads do run their own
// start-up code (their library entry), as they would in the host.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

enum class call_kind { module_handle, load_library, free_library, proc_address, reg_open, reg_query, reg_close,
                       message_box, exit_call };

struct watched_call {
  call_kind kind;
  int entry;            // index of the stub being bound when it was made
  std::string name;     // library, entry, sub-key or value name as asked; box text
  std::string key;      // registry: the key's path as the module sees it; box caption
  uintptr_t handle;     // module or key given
  uintptr_t result;     // module, address or key returned (0: none)
  long status;          // registry status, or last error of a failed call
  DWORD type, length;   // registry value: type and length; box style
  std::string data;     // registry value: the bytes as read
  std::string file;     // the file of the module returned or given
  bool has_version;     // qX_QXid found: its bytes 88 and 89 below
  uint8_t major, minor;
};

// Everything seen so far, in order.
const std::vector<watched_call>& watched();

// Puts the recorders into the module's imports; false names the import missing.
bool install_watch(HMODULE module, std::string* missing);
// From now on nothing more is noted (the process is about to end).
void stop_noting();

// Calls the stub at stub (cdecl, no arguments) as the module's own code would,
// noting its calls as those of entry index; true when the call ended in `exit`.
bool bind_through_stub(const uint8_t* stub, int index);

// What a bound stub jumps to when the look-up found its entry.
extern "C" void harmless_target();
