/* A host library, as a program built on the module may load one: at every
   call of its entry point it calls the program's hook, named in the
   environment by BRAXILON_HOST_HOOK as the hook's address in hex (the
   program is mapped at the same place in the whole process), with the
   reason and the reserved pointer. Loaded after the module, it is detached
   before it at the process's end. */
#include <windows.h>
#include <stdint.h>
#include <stdlib.h>

typedef void (*host_hook_fn)(DWORD reason, void* reserved);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  char text[32];
  const DWORD n = GetEnvironmentVariableA("BRAXILON_HOST_HOOK", text, sizeof text);
  (void)instance;
  if (n && n < sizeof text) {
    const host_hook_fn hook = (host_hook_fn)(uintptr_t)strtoul(text, NULL, 16);
    if (hook) hook(reason, reserved);
  }
  return TRUE;
}
