// owrtsglu: the binding state. Every variable is static data of the module:
// those with a value below are initialised data, the rest start as zeros.
// bind_lock guards the writers marked "under bind_lock"; the handles are read
// without it and tested again once it is held.
#include "binding/binding_state.h"
#include "binding/version_rule.h"

extern "C" {
// The accepted main run-time library; 0: none known. Only discovery's final
// result is stored (under bind_lock), so a reader never sees a library that
// the version check has not accepted; detach empties it after unloading.
HMODULE volatile rts_handle = nullptr;
// The object-support library; 0: not loaded yet. Published once by
// load_oo_library, by compare-exchange and without bind_lock (the load takes
// the loader lock); never released.
HMODULE volatile oo_handle = nullptr;
// 0 free, 1 held; taken by exchange (bind_lock.cpp), released by a store of 0.
volatile LONG bind_lock = 0;
// stub_claims, the rewrite claims (a word per 16-byte unit of the stub table
// and one shared by stubs elsewhere), is defined with the table in the
// generated stub_table.S; rewrite_stub and stub_claim say how.
// "ZUMRIL", the selector byte (0: none chosen yet), NUL. Discovery writes the
// selector and the terminator under bind_lock.
char rts_base_name[8] = {rts_base_letters[0], rts_base_letters[1], rts_base_letters[2],
                          rts_base_letters[3], rts_base_letters[4], rts_base_letters[5], 0, 0};
static_assert(rts_selector_index == 6);
// "WEXO", the selector byte copied from rts_base_name under bind_lock, NUL.
char oo_base_name[6] = {oo_base_letters[0], oo_base_letters[1], oo_base_letters[2], oo_base_letters[3], 0, 0};
static_assert(oo_selector_index == 4);
// Selector letters probed, in order, for a main library already loaded.
const char selector_probe_order[3] = {selector_m, selector_s, 0};
// Version declared by the record of the library last examined; 1.0 until a
// record has been read. Written by the version check, under bind_lock.
uint8_t found_major = unread_version_major;
uint8_t found_minor = unread_version_minor;
// During discovery the search list and the directory being tried; afterwards
// the object-support library's file name (empty: the main library was already
// loaded). Under bind_lock.
char rts_path[260] = {};
// The file of the library that discovery last loaded, refused and unloaded
// again; empty while it has unloaded none. Nothing in the module reads it:
// it tells a reader outside the process where a refused library came from.
// Under bind_lock.
char refused_path[260] = {};
// Name of the version key below the product key. Discovery, under bind_lock.
char version_key_text[20] = {};
// Name of the run-time version key below "COBOL". Discovery, under bind_lock.
char version_value_text[20] = {};
// The name, inside its stub, of the entry last bound to failure_entry; 0 until
// then. Written by the binder without the lock: the last write stands.
const char* volatile missing_entry_name = nullptr;
// 1 once an arrival at failure_entry has taken the report (by exchange, so
// only one composes it first); never cleared.
volatile uint8_t report_shown = 0;
// How far the report's box has come (box_not_started ... box_returned, in
// binding_state.h). The thread that shows the box claims it by
// compare-exchange from box_not_started; its timer's first tick, from the
// box's modal loop, moves it on to box_up; that thread stores box_returned
// once MessageBoxA has returned. Never moves back.
volatile LONG box_stage = box_not_started;
// The thread that claimed the box, whose modal loop runs while the box is
// up; 0 until then. Written once, by that thread, just after its claim.
volatile DWORD box_thread = 0;
// 1 once a process-ending detach has begun: no other thread runs any more,
// so a bind_lock still held is never let go and its waits give up at once.
// Set by recover_from_ended_threads on the detaching thread, at the module's
// own detach or at an earlier one (process_end_seen); never cleared.
volatile uint8_t process_ending = 0;
// Discovery's calls that take the loader lock (LoadLibraryA, GetModuleHandleA,
// GetProcAddress, GetModuleFileNameA, FreeLibrary), counted as they are
// entered and as they return: odd while the thread that runs discovery is
// inside one. 0 until the first. Written by that thread, under bind_lock;
// read by waiters for the lock.
volatile LONG discovery_loader_calls = 0;
// 1: the install directories were read from the registry. Only ever set.
uint8_t found_via_registry = 0;
// 1: the last failed look-up found the library but not the entry; cleared
// when the object-support library then supplies it. Binder, without the lock.
volatile uint8_t entry_missing = 0;
// 1: the main library was found already loaded in the process. Only ever set.
uint8_t rts_preloaded = 0;
// Set when a version check starts, cleared when it accepts.
uint8_t version_rejected = 0;
// 1: the version key was named by the product's default version. Only ever set.
uint8_t used_default_version = 0;
}
