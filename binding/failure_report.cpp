// owrtsglu: failure_entry, the binding target of a stub that cannot be bound.
// It runs on the stack of the caller that meant to call the run-time entry and
// never returns there: it ends the process with -1, or, while the module
// entry runs its processing on this very thread, goes back to the entry's
// recovery point. Another thread must not unwind onto the entry's stack, so
// it ends the process like any other failure.
#include "binding/binder.h"
#include "binding/binding_state.h"
#include "module/module_entry.h"
#include <cstdlib>

extern "C" [[noreturn]] void failure_entry() {
  if (!report_shown) report_shown = 1;
  if (entry_guard_active && entry_guard_thread == GetCurrentThreadId())
    longjmp(entry_recovery_point, -1);
  exit(-1);
}
