// A host for braxilon.dll on a machine without the run-time system: no
// product keys (the host sees an empty HKEY_LOCAL_MACHINE of its own) and no
// run-time library on the search path. Its call of BRAXILON cannot be bound,
// so the module shows its message box and ends the process with -1. Under an
// X display, a thread of the host reads the real box, saves a screenshot and
// presses OK.
#include <windows.h>
#include <cstdio>
#include <string>
#include <thread>
#include "support/screenshot.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  const std::string shot = argc > 1 ? argv[1] : build_path("demo/message_box.bmp");
  // The process ends inside the module, so an earlier run's key is left to
  // remove here.
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\BraxilonDemo");
  HKEY empty = nullptr;
  const std::string key = "Software\\BraxilonDemo\\" + std::to_string(GetCurrentProcessId());
  RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &empty, nullptr);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, empty);

  HMODULE module = LoadLibraryA(build_path("module/braxilon.dll").c_str());
  if (!module) {
    printf("braxilon.dll does not load\n");
    return 1;
  }
  std::thread watcher([&] {
    seen_box seen{};
    if (!dismiss_message_box(30000, shot, &seen)) {
      printf("no message box appeared (no X display?)\n");
      fflush(stdout);
      return;
    }
    printf("message box \"%s\":\n---\n%s---\n", seen.caption.c_str(), seen.text.c_str());
    printf("screenshot: %s\n", seen.screenshot_saved ? shot.c_str() : "(not saved)");
    fflush(stdout);
  });
  watcher.detach();
  unsigned char request_block[16] = {};
  using program = int (*)(void*);
  printf("calling BRAXILON with no run-time installed\n");
  fflush(stdout);
  const int result = reinterpret_cast<program>(reinterpret_cast<void*>(GetProcAddress(module, "BRAXILON")))(request_block);
  printf("BRAXILON returned %d (not expected: the binding should have failed)\n", result);
  return 0;
}
