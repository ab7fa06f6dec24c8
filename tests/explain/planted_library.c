/* A library planted where braxilon-explain must not load it from: built as
 * version.dll (tests/planted/version.dll), the name of a library the tool
 * imported once and that the system does not protect. Its entry point, at
 * process attach, appends the process's program path to the file that
 * BRAXILON_PLANTED_LOG names (nothing when it names none), and it exports
 * the version functions the tool imported, each failing as a planted copy
 * would to make a report say "version none". A test looks at the file.
 */
#include <windows.h>

static void note_attach(void) {
  char log[MAX_PATH], line[MAX_PATH + 2];
  DWORD length = GetEnvironmentVariableA("BRAXILON_PLANTED_LOG", log, sizeof log);
  if (!length || length >= sizeof log) return;
  length = GetModuleFileNameA(NULL, line, MAX_PATH);
  line[length] = '\r', line[length + 1] = '\n';
  HANDLE f = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(f, line, length + 2, &written, NULL);
  CloseHandle(f);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance, (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) note_attach();
  return TRUE;
}

/* Exported under the version functions' names by planted_library.def. */
DWORD WINAPI planted_size(LPCWSTR file, LPDWORD handle) {
  (void)file;
  if (handle) *handle = 0;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return 0;
}
BOOL WINAPI planted_info(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) {
  (void)file, (void)handle, (void)size, (void)data;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}
BOOL WINAPI planted_query(LPCVOID block, LPCWSTR sub_block, LPVOID* value, PUINT length) {
  (void)block, (void)sub_block, (void)value, (void)length;
  return FALSE;
}
