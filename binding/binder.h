// owrtsglu and opstubs: the procedures between a stub and its run-time entry.
//
// The module's locks and waits. Its own locks are bind_lock (guards
// discovery and the choice of the object-support library's file name) and
// one claim per stub (a rewrite's three stores); neither holder waits for
// anything but the loader lock, and only discovery's holder that (its calls
// into the loader, marked in discovery_loader_calls). Every wait in the
// module's own code passes through wait_pass: a spin of `pause`s, then
// Sleep(1). "Loader lock" is what a thread holds in any library's entry
// point; "exit lock" is msvcrt's, held by exit while the atexit functions
// run.
//
//   wait             waits for           limit      escape                    caller may hold     file
//   ---------------  ------------------  ---------  ------------------------  ------------------  ----------------------
//   bind_lock,       discovery, or the   10 s, UTC  at the process's end at   the loader lock,    bind_lock.cpp
//   timed            oo library's name   whole      once; in a library's      the exit lock
//   (acquire_bind_   choice, on another  seconds    entry point, at once once
//   lock)            thread                         discovery is held up in
//                                                   a loader call (50 ms):
//                                                   the stub binds null_entry
//   bind_lock,       the oo library's    none       at the process's end at   the loader lock,    bind_lock.cpp
//   untimed          name choice (a few             once: null_entry          the exit lock
//                    bytes copied)
//   a stub's claim   another rewrite of  none       the process's end lets    the loader lock,    lazy_binder.cpp
//   (rewrite_stub)   that stub                      every claim go            the exit lock
//   a stub that      the rewrite of      none       the process's end makes   whatever the host   lazy_binder.cpp
//   jumps to itself  that stub (EB FE,              it unbound again          holds at its call   (rewrite_stub)
//                    the host's call)
//   the box's        a person            none       never entered in a        the exit lock       failure_report.cpp
//   dismissal                                       library's entry point,                        (wait_for_dismissal)
//                                                   on the box's thread, or
//                                                   at the process's end
//   the exit lock    a probe thread      1 s        past the limit, Exit-     the exit lock (it   process_end.cpp
//   probe            taking and letting             Process(-1), not exit     is then held: the   (crt_exit_lock_free)
//                    go of the exit lock                                      probe waits 1 s)
//   the loader lock  the thread in a     the        none; discovery's calls   bind_lock (in       discovery.cpp,
//   (LoadLibraryA,   library's entry     system's   are marked for the        discovery), the     version_check.cpp,
//   GetModuleHandle- point                          timed wait above          exit lock           lazy_binder.cpp,
//   A, GetProcAddr-                                                                               failure_report.cpp
//   ess, FreeLibra-
//   ry)
//   the box's start  the loader lock,    none       a thread in a library's   the loader lock     failure_report.cpp
//   (MessageBoxA,    on the process's               entry point never calls   only where no       (take_report)
//   PeekMessageA,    first window; then             it while another box      other box is
//   SetTimer)        a person                       starts (take_report)      starting
//   exit(-1)         the exit lock       none       not called in a library's nothing of the       failure_report.cpp
//                                                   entry point, nor when     module's            (end_process)
//                                                   the probe found the lock
//                                                   held
#pragma once
#include <windows.h>
#include <cstdint>
#include "binding/binding_state.h"

extern "C" {
// opstubs. The pointer every unbound stub calls through; holds lazy_binder.
extern void (*binder_slot)();
// opstubs. A lone `ret`: a stub bound here does nothing and changes nothing.
void null_entry();
// opstubs. The stub table: its first stub, and the end of its last name's NUL.
extern uint8_t stub_table[] asm("stub_table");
extern uint8_t stub_table_end[] asm("stub_table_end");

// Entered only from a stub's call through binder_slot (lazy_binder.S); saves
// every register and returns into the stub once bind_stub has rewritten it.
void lazy_binder();
// The binder's work for the stub at `stub`: choose the library, look the
// entry up by the stub's name, rewrite the stub to the target.
void bind_stub(uint8_t* stub);
// Makes sure oo_handle holds the object-support library if it can be had.
// Takes bind_lock (untimed) itself, only to choose the file name, and loads
// without it; returns 0 only when it gave up on a lock held by a thread that
// the process's end has stopped, 1 otherwise.
uint32_t load_oo_library();
// Rewrites the stub into a five-byte jump to target, in three stores that
// keep a thread entering it meanwhile from running half a jump. Holds the
// stub's claim around the stores, so two rewrites of it never interleave.
void rewrite_stub(uint8_t* stub, const void* target);
// The claim word of the stub at `stub`: its own for a stub of the table, one
// shared word for any stub elsewhere (a copy of the table, or a test's).
volatile LONG* stub_claim(const uint8_t* stub);

// One pass of a wait for a word that another thread writes: a `pause` for
// the first passes, counted in *passes (0 at the start of a wait), then
// Sleep(1). Returns 1 when it slept, 0 when it spun. Every wait of the
// module's own code is a loop of these (the table above).
uint32_t wait_pass(unsigned* passes);
// 1 when the caller now holds bind_lock, 0 when it gave up after the limit,
// or at once while the process ends, or once the caller, in a library's
// entry point, sees discovery held up by the loader lock that it holds.
uint32_t acquire_bind_lock();
// Takes bind_lock without a limit and returns 1; while the process ends a
// held lock is never let go: 0 at once. Its holders copy a few bytes.
uint32_t acquire_bind_lock_untimed();
// Releases bind_lock, ordered after every write the holder made.
void release_bind_lock();

// Finds and accepts the main run-time library into rts_handle, or leaves it
// empty. Call with bind_lock held and rts_handle empty.
void discover_runtime();
// Loads ZUMRIL<s> from the entries of search_list (may be null), then by its
// bare name, in one pass per selector letter still open; returns an accepted
// library or null. Writes the selector and terminator of base_name and
// rts_path. Call with bind_lock held.
HMODULE load_runtime_library(const char* search_list, char* base_name);
// Returns handle when the library meets the binding requirements, else null;
// base_name[6] is the library's selector letter. Call with bind_lock held.
HMODULE check_runtime_version(const char* base_name, HMODULE handle);

// 1 when the calling thread holds the loader lock (inside any library's
// entry point), else 0. Reads the process's records; calls nothing.
uint32_t loader_lock_held();
// 1 once the process has begun to end: the module's own process-ending
// detach has run recover_from_ended_threads, or the caller holds the loader
// lock in a detach of the process's end (another library's, which comes
// first), and then it runs that recovery itself before it answers. 0 in a
// process that goes on, or while its atexit functions run.
uint32_t process_end_seen();
// 1 when a thread of the module's own could take msvcrt's exit lock (and let
// it go) within a second: no other thread is inside exit running the atexit
// functions. 0 when it could not, or could not be started. Never call it
// with the loader lock held: the probe's start needs that lock.
uint32_t crt_exit_lock_free();

// At a process-ending detach, before it calls through a stub: the threads
// that ran are gone, so their claims are let go, a stub left in the middle of
// its rewrite (EB FE) is made unbound again, and bind_lock waits give up at
// once (process_ending).
void recover_from_ended_threads();

// The binding target of a stub that cannot be bound: reports once and ends
// the process with -1, or returns to the module entry's recovery point.
[[noreturn]] void failure_entry();
}

// Runs call, one of discovery's calls into the loader (LoadLibraryA,
// GetModuleHandleA, GetProcAddress, FreeLibrary), with discovery_loader_calls
// odd while it runs, so that a waiter for bind_lock in a library's entry
// point can tell that discovery waits for the loader lock it holds. Call
// with bind_lock held.
template <class Call>
auto loader_call(Call call) {
  __atomic_add_fetch(&discovery_loader_calls, 1, __ATOMIC_ACQ_REL);
  const auto result = call();
  __atomic_add_fetch(&discovery_loader_calls, 1, __ATOMIC_ACQ_REL);
  return result;
}
