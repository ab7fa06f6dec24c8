// opdllini's guard and recovery point, as the binding failure report sees
// them: while the module entry runs attach or detach processing on a thread,
// a failure on that thread returns to the entry's saved point with -1
// instead of ending the process. Defined in module/module_entry.cpp.
#pragma once
#include <windows.h>
#include <csetjmp>
#include <cstdint>

extern "C" {
// 1 while the module entry runs its processing under the guard; written by
// the entry only.
extern volatile uint32_t entry_guard_active;
// The thread that runs it; only that thread may return to the point.
extern volatile DWORD entry_guard_thread;
// Saved by the entry with setjmp before its processing.
extern jmp_buf entry_recovery_point;
}
