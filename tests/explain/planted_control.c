/* The planting rows' control: a program that imports version.dll, as
 * braxilon-explain once did, so that a version.dll planted beside it runs
 * (under Wine only with the Windows load order, version=n,b). A row that
 * finds its planted library silent for this program too is not testing
 * anything, and says so.
 */
#include <windows.h>

int main(void) {
  char self[MAX_PATH];
  DWORD ignored;
  GetModuleFileNameA(NULL, self, sizeof self);
  wchar_t wide[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, self, -1, wide, MAX_PATH);
  return GetFileVersionInfoSizeW(wide, &ignored) ? 0 : 1;
}
