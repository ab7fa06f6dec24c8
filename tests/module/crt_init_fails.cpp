// Linked into the crtfail module variant only, with -Wl,--wrap=_CRT_INIT@12:
// the module entry's call of the C run-time start-up step lands here. At
// process attach it fails without starting the C run-time, as the step does
// when it cannot set up its table of exit functions; at any other reason it
// is the real step. What it saw goes into the process's environment, as
// BRAXILON_CRT_STEPS, for the test that loads the variant.
#include <windows.h>
#include <cstdio>
#include "module/module_records.h"

extern "C" BOOL WINAPI __real__CRT_INIT(HANDLE instance, DWORD reason, LPVOID reserved);
extern "C" BOOL WINAPI __wrap__CRT_INIT(HANDLE instance, DWORD reason, LPVOID reserved);

namespace {

void note(const char* what) {
  char steps[512] = "";
  const DWORD n = GetEnvironmentVariableA("BRAXILON_CRT_STEPS", steps, sizeof steps);
  if (n >= sizeof steps) steps[0] = 0;
  if (steps[0] && strlen(steps) + 1 < sizeof steps) strcat(steps, " ");
  if (strlen(steps) + strlen(what) < sizeof steps) strcat(steps, what);
  SetEnvironmentVariableA("BRAXILON_CRT_STEPS", steps);
}

}  // namespace

extern "C" BOOL WINAPI __wrap__CRT_INIT(HANDLE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    note("attach:failed");
    return FALSE;
  }
  const BOOL result = __real__CRT_INIT(instance, reason, reserved);
  // After the module's own detach processing: whether attach processing ever ran.
  char what[96];
  snprintf(what, sizeof what, "reason%lu:%d module_handle:%s names:%02x", static_cast<unsigned long>(reason),
           result, module_handle ? "set" : "0", get_loader_names_table()[0]);
  note(what);
  return result;
}
