// braxilon-explain's watch on the loaded module, in the report's child:
// recorders put into the module's import table in place of the system
// functions it binds with. Each calls the real function and records a typed
// event of what the module asked and got, at the call: a library load
// carries the loader's search at that moment. Three exceptions keep the
// child from calling any run-time entry: a look-up that finds an entry
// answers harmless_target instead (the version record qX_QXid passes
// through, as the module reads it), MessageBoxA is recorded and not shown,
// and `exit` jumps back to the call that bind_through_stub made. The
// libraries the module loads do run their own start-up code, as they would
// in the host.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include "explain/observe/child.h"
#include "explain/observe/events.h"

// The system libraries the module is built against, whose functions the
// watch takes the place of; every import of the module must come from one.
extern const char* const system_libraries[4];

// The imports the watch needs, as "DLL!function", in the order it puts
// them in; null after the last.
extern const char* const watched_imports[];

// Puts the recorders into the module's imports, recording into *into; false
// names the import missing.
bool install_watch(HMODULE module, observation* into, std::string* missing);
// From now on nothing more is recorded (the process is about to end).
void stop_recording();

// How a stub's call through bind_through_stub came back.
enum class stub_call : uint8_t {
  returned,  // from the stub
  exited,    // the call ended in `exit`
  stopped,   // the binding was stopped at a call a program would not get past (observation::stop)
};

// Calls the stub at stub (cdecl, no arguments) as the module's own code
// would, recording its calls as those of the entry at position index of the
// bind order.
stub_call bind_through_stub(const uint8_t* stub, int index);

// From now on each call of the module through the watch is counted into
// progress as it begins and when it is back; the call numbered stop_at_call
// (1 the first; 0 none), a load whose library's start-up did not end before,
// is recorded and not made, and the binding stops there. A version record
// the module would fault reading stops it too.
void count_calls(child_progress* progress, uint32_t stop_at_call);
// A call of the module begins, and is back: counted into the progress
// count_calls named (nothing before it), and named for the parent (in
// UTF-8). begin_call is false when it is the call to stop at. The
// recorders count through them, and so does the --call child's watcher of
// the module's loads.
bool begin_call(call_kind kind, const std::string& name);
void end_call();

// Whether n bytes at p can be read in this process; whether the two bytes of
// a version record the module reads can be; a loaded module's file (UTF-8).
bool readable(const void* p, size_t n);
bool version_record_readable(const void* record);
std::string file_of_module(HMODULE module);

// What a bound stub jumps to when the look-up found its entry.
extern "C" void harmless_target();
