// braxilon-explain: the import slot of CharUpperA, which the module's rules
// linked into the tool (binding/) call through, filled by the tool itself,
// so that the image imports nothing from user32: the first call binds it to
// user32's own, loaded from the system folder (host/system_library.h), and
// the slot then holds that. Linked into the program itself, ahead of every
// library, so the linker takes this slot, not user32's import.
#include <windows.h>
#include "explain/host/system_library.h"

namespace {
using char_upper_fn = LPSTR(WINAPI*)(LPSTR);
LPSTR WINAPI char_upper_first(LPSTR text);
}  // namespace

// The slot: char_upper_first until the first call, then user32's CharUpperA.
extern "C" char_upper_fn char_upper_slot asm("__imp__CharUpperA@4");
char_upper_fn char_upper_slot = char_upper_first;

namespace {

LPSTR WINAPI char_upper_first(LPSTR text) {
  const char_upper_fn f = system_function<char_upper_fn>(L"user32.dll", "CharUpperA");
  // Without user32 no letter changes case: the comparisons stay exact.
  if (!f) return text;
  char_upper_slot = f;
  return f(text);
}

}  // namespace
