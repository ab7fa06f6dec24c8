// owrtsglu and opstubs: the procedures between a stub and its run-time entry.
//
// The module's locks and waits. Its own locks are bind_lock (discovery, and
// the choice of the object-support ("oo") library's file name) and a claim
// per stub (a rewrite's three stores). No holder of either waits for
// anything, but discovery's for the loader lock in its calls into the
// loader, which it marks in discovery_loader_calls. Every wait of the
// module's own code is a loop of wait_pass: a spin of `pause`s, then
// Sleep(1). "Loader lock": what a thread holds in any library's entry
// point. "Exit lock": msvcrt's, held by exit while the atexit functions run.
//
// wait                waits for           limit     escape                    caller may hold     file
// ------------------  ------------------  --------  ------------------------  ------------------  ------------------
// acquire_bind_lock   discovery, or the   10 s of   the process's end, at     the loader lock,    bind_lock.cpp
//                     oo file name's      the UTC   once; in an entry point,  the exit lock
//                     choice              clock,    discovery held up in one
//                                         whole     loader call for 50 ms;
//                                         seconds   then null_entry
// acquire_bind_lock_  the oo file name's  none      the process's end, at     the loader lock,    bind_lock.cpp
//   untimed           choice (a copy)               once: null_entry          the exit lock
// a stub's claim      another rewrite of  none      the process's end lets    the loader lock,    lazy_binder.cpp
//   (rewrite_stub)    the same stub                 every claim go            the exit lock
// a stub at EB FE     that rewrite's      none      the process's end makes   whatever the host   lazy_binder.cpp
//   (the host's call  last store                    the stub unbound again    holds at its call
//   spins in it)
// wait_for_dismissal  a person, who       none      not entered in an entry   the exit lock       failure_report.cpp
//                     dismisses the box             point, on the box's own
//                                                   thread, at the process's
//                                                   end
// crt_exit_lock_free  a thread of its     1 s       past it, ExitProcess      the exit lock (the  process_end.cpp
//                     own, through the              instead of exit           probe then waits
//                     exit lock                                               the whole second)
// the loader's calls  the thread in an    none      discovery's are marked    bind_lock           discovery.cpp,
//   (LoadLibraryA,    entry point                   for acquire_bind_lock     (discovery), the    version_check.cpp,
//   GetModuleHandleA,                                                         loader lock, the    lazy_binder.cpp,
//   GetProcAddress,                                                           exit lock           failure_report.cpp
//   FreeLibrary)
// show_box (the box   the loader lock     none      take_report: no thread    the loader lock     failure_report.cpp
//   coming up, then   (the process's                in an entry point calls   (a first failure
//   its modal loop)   first window); a              it while another box is   there, a take-over,
//                     person                        starting                  a second box)
// exit(-1)            the exit lock       none      not called in an entry    nothing             failure_report.cpp
//                                                   point, nor after the
//                                                   probe found it held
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
// GetModuleHandleA, GetProcAddress, GetModuleFileNameA, FreeLibrary), with
// discovery_loader_calls odd while it runs, so that a waiter for bind_lock
// in a library's entry point can tell that discovery waits for the loader
// lock it holds. Call with bind_lock held.
template <class Call>
auto loader_call(Call call) {
  __atomic_add_fetch(&discovery_loader_calls, 1, __ATOMIC_ACQ_REL);
  const auto result = call();
  __atomic_add_fetch(&discovery_loader_calls, 1, __ATOMIC_ACQ_REL);
  return result;
}
