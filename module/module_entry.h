// opdllini: the module entry's guard and recovery point, which the binding
// failure report returns to while attach or detach processing runs.
#pragma once
#include <windows.h>
#include <cstdint>
#include "binding/recovery_point.h"

extern "C" {
BOOL WINAPI module_entry(HINSTANCE instance, DWORD reason, LPVOID reserved);
void module_attach(HINSTANCE instance);
void module_detach(HINSTANCE instance, uint32_t process_terminating);
void release_runtime_library();
}
