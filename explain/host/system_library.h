// braxilon-explain: the system's libraries the tool calls beyond the ones
// its image imports (KERNEL32, ADVAPI32, msvcrt), loaded at their first use
// from the system folder only, with everything they load in turn: shell32
// (CommandLineToArgvW) and user32 (CharUpperA, which the module's rules
// linked into the tool call). An image that imported them would have them,
// and what they import, searched for at its start, before any of its code
// runs, in the program's folder first: under Wine, user32 imports
// version.dll, a library the system does not protect, so a copy beside the
// tool (or in the host's folder its copy runs from) would run.
#pragma once
#include <windows.h>

// The library (a name such as "user32.dll") from the system folder, loaded
// once; null when it cannot be.
HMODULE system_library(const wchar_t* name);

// An export of it; null when either is missing.
template <typename F>
F system_function(const wchar_t* library, const char* name) {
  const HMODULE h = system_library(library);
  return h ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, name))) : nullptr;
}
