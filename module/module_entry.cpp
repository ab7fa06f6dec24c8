// opdllini: the module entry and the module's attach and detach processing.
// The entry runs the C run-time's start-up and termination step and the
// default library entry around the module's own processing, which it guards
// with a recovery point: a binding failure during the processing returns
// here with -1 instead of ending the process.
#include "module/module_entry.h"
#include "binding/binder.h"
#include "binding/binding_state.h"
#include "binding/runtime_interface.h"
#include "module/module_records.h"
#include "module/stack_guard.h"

// mingw's C run-time start-up and termination step for a library module.
extern "C" BOOL WINAPI _CRT_INIT(HANDLE instance, DWORD reason, LPVOID reserved);

// Without this the start-up code gives the image a TLS directory, and
// DisableThreadLibraryCalls refuses a module that has one.
extern "C" {
extern void* const __dyn_tls_init_callback;
void* const __dyn_tls_init_callback = nullptr;
}

namespace {

constexpr uint32_t dllinfo_flag_from_module_flags = 0x80000;

// The module's default library entry: turns thread notifications off.
BOOL WINAPI default_library_entry(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}

}  // namespace

extern "C" {

// 1 while module_entry runs the processing of one call, else 0. Written only
// by module_entry, which the loader never runs twice at once.
volatile uint32_t entry_guard_active = 0;
// The thread running module_entry while the guard is set; only it may return
// to entry_recovery_point.
volatile DWORD entry_guard_thread = 0;
// Saved just before the processing; valid only while the guard is set.
jmp_buf entry_recovery_point;

// Unprotected: it seeds the stack protection's guard, before anything
// protected runs (module/stack_guard.h).
__attribute__((no_stack_protector)) BOOL WINAPI module_entry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) seed_stack_guard();
  if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) {
    if (!_CRT_INIT(instance, reason, reserved)) return FALSE;
    if (!default_library_entry(instance, reason, reserved)) return FALSE;
  }
  entry_guard_thread = GetCurrentThreadId();
  entry_guard_active = 1;
  if (setjmp(entry_recovery_point) == 0) {
    if (reason == DLL_PROCESS_DETACH)
      module_detach(instance, reserved != nullptr);
    else if (reason == DLL_PROCESS_ATTACH)
      module_attach(instance);
  }
  entry_guard_active = 0;
  if (reason == DLL_PROCESS_DETACH || reason == DLL_THREAD_DETACH) {
    if (!default_library_entry(instance, reason, reserved)) return FALSE;
    if (!_CRT_INIT(instance, reason, reserved)) return FALSE;
  }
  return TRUE;
}

void module_attach(HINSTANCE instance) {
  if (get_module_flags() & 1) program_records.dllinfo.flags |= dllinfo_flag_from_module_flags;
  module_handle = instance;
  get_loader_names_table()[0] = LOADER_NAME_END;
}

void module_detach(HINSTANCE instance, uint32_t process_terminating) {
  // The process is ending: every other thread has been stopped, wherever it
  // was. What it left half done in the binding must not hold this call up.
  if (process_terminating) recover_from_ended_threads();
  qX_ld_dynlnk_lib_deinit(instance, process_terminating);
  if (process_terminating) return;
  release_runtime_library();
}

// The library's own answer decides, however discovery came by the handle.
void release_runtime_library() {
  HMODULE library = rts_handle;
  if (!library) return;
  auto still_active = reinterpret_cast<check_active_fn>(
      reinterpret_cast<void*>(GetProcAddress(library, check_active_export)));
  if (!still_active || still_active() != 0) return;
  FreeLibrary(library);
  rts_handle = nullptr;
}

}  // extern "C"
