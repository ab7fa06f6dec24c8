// A program that races braxilon-explain for the copy it places in the
// host's folder, as a process that only watches the folder can:
//   copy_racer DIR STOP_FILE
// polls DIR for bx*.exe; over each new one it renames a copy of itself,
// made ready beforehand in DIR (one rename that replaces the file, as fast
// as a swap can be), until STOP_FILE exists (or two minutes have passed). It prints
// one line per copy it swapped, "swapped NAME", and one for each it could
// not at its first try, "refused NAME (error N)" (it tries again).
// Started under that name, with BRAXILON_IMPOSTOR_LOG set, it is the
// impostor: it appends its command line to that file and ends with exit
// code 0, printing nothing, as a swapped-in program that hides would.
#include <windows.h>
#include <cstdio>
#include <set>
#include <string>

namespace {

bool impostor() {
  char log[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("BRAXILON_IMPOSTOR_LOG", log, sizeof log);
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  const char* name = strrchr(self, '\\') ? strrchr(self, '\\') + 1 : self;
  if (!length || length >= sizeof log || _strnicmp(name, "bx", 2) != 0) return false;
  HANDLE f = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    const std::string line = std::string(GetCommandLineA()) + "\r\n";
    DWORD written;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (impostor()) return 0;
  if (argc != 3) {
    fprintf(stderr, "usage: copy_racer DIR STOP_FILE\n");
    return 2;
  }
  const std::string dir = argv[1], stop = argv[2];
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::set<std::string> seen, refused;
  // The next impostor, ready to be renamed into place.
  const std::string ready = dir + "\\impostor.ready";
  const auto make_ready = [&] { CopyFileA(self, ready.c_str(), FALSE); };
  make_ready();
  const ULONGLONG until = GetTickCount64() + 120000;
  while (GetFileAttributesA(stop.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < until) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\bx*.exe").c_str(), &found);
    for (BOOL more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileA(h, &found)) {
      const std::string name = found.cFileName, path = dir + "\\" + name;
      if (!seen.insert(name).second) continue;
      if (MoveFileExA(ready.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        printf("swapped %s\n", name.c_str());
        make_ready();
      } else {
        const DWORD error = GetLastError();
        if (refused.insert(name).second) printf("refused %s (error %lu)\n", name.c_str(), error);
        seen.erase(name);  // tried again on the next look: the copy may be open to it later
      }
      fflush(stdout);
    }
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
  return 0;
}
