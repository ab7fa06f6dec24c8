// Recorders for the module's imports: each calls the real function and notes
// what the module asked, and can be told to answer what Wine would not
// produce (a look-up failing with a chosen code, a look-up that blocks, a
// scripted clock).
#pragma once
#include <windows.h>
#include <mutex>
#include <string>
#include <vector>

struct module_under_test;

// One MessageBoxA call, with the file of the main run-time library loaded at
// that moment (empty when none).
struct message_box {
  HWND owner;
  std::string text, caption;
  UINT style;
  std::string rts_file;
};

struct import_log {
  std::vector<std::string> load_library;       // LoadLibraryA names, in order
  std::vector<std::string> get_module_handle;  // GetModuleHandleA names
  std::vector<std::string> get_proc_address;   // GetProcAddress names (by-name look-ups)
  std::vector<std::string> get_proc_address_in;  // ... and for each, the base name of the module
                                                 // searched (ZUMRILS), taken at the look-up; "" when
                                                 // the handle is no loaded module
  std::vector<HMODULE> free_library;
  std::vector<std::string> reg_open;           // RegOpenKeyExA sub-key names
  std::vector<std::string> reg_query;          // RegQueryValueExA value names
  int reg_opened = 0, reg_closed = 0;          // successful opens, closes
  int sleeps = 0;
  std::vector<DWORD> sleep_lengths;            // the argument of each Sleep
  int clock_reads = 0;
  std::vector<message_box> boxes;              // MessageBoxA, answered IDOK at once
};

// Everything recorded so far (a copy, taken under the recorders' lock).
import_log recorded();
void clear_recorded();

// Replaces the module's imports of LoadLibraryA, GetModuleHandleA,
// GetProcAddress, FreeLibrary, Sleep, GetSystemTime, RegOpenKeyExA,
// RegQueryValueExA, RegCloseKey and MessageBoxA with the recorders. With BRAXILON_BOX_LOG set
// in the environment, every message box is also appended to that file, so
// that a parent process can read what a child showed before it ended.

void install_recorders(const module_under_test& m);

// GetProcAddress of `name` (in any library) answers null with last error
// `code`; in_library limits it to one module (null: all).
void fail_lookup(const char* name, DWORD code, HMODULE in_library = nullptr);
// GetProcAddress of `name` signals `entered`, then waits for `release`.
void block_lookup(const char* name, HANDLE entered, HANDLE release);

// Called on every by-name GetProcAddress, before it is answered, with the
// module and the name asked for (null: no hook).
void on_lookup(void (*hook)(HMODULE module, const char* name));

// Called on every LoadLibraryA, and on every GetModuleHandleA, with the name
// asked for, before the real call (null: no hook).
void on_load(void (*hook)(const char* name));
void on_module_probe(void (*hook)(const char* name));

// GetSystemTime answers these times in turn, the last one for good.
void script_clock(const std::vector<SYSTEMTIME>& times);
// Called on every Sleep with its count so far (1 for the first), after the real Sleep.
void on_sleep(void (*hook)(int count));

SYSTEMTIME utc(WORD day, WORD hour, WORD minute, WORD second);

// The message boxes written to a BRAXILON_BOX_LOG file.
std::vector<message_box> read_box_log(const std::string& path);
