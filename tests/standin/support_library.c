/* QXSUPP.DLL: a library that a stand-in run-time library imports
   (IMPORTS_SUPPORT in CMakeLists.txt), so that a test can leave it out and
   the loader refuses the stand-in with error 126 although its file is there. */
#include <windows.h>

__declspec(dllexport) int __stdcall qxsupp_ready(void) { return 1; }
