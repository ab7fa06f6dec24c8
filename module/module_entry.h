// opdllini: the module entry's guard and recovery point, which the binding
// failure report returns to while attach or detach processing runs.
#pragma once
#include <windows.h>
#include <csetjmp>
#include <cstdint>

extern "C" {
extern volatile uint32_t entry_guard_active;
extern volatile DWORD entry_guard_thread;
extern jmp_buf entry_recovery_point;

BOOL WINAPI module_entry(HINSTANCE instance, DWORD reason, LPVOID reserved);
void module_attach(HINSTANCE instance);
void module_detach(HINSTANCE instance, uint32_t process_terminating);
void release_runtime_library();
}
