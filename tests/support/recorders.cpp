// Import recorders for the loaded module.
#include "support/recorders.h"
#include "support/harness.h"
#include <cstdio>

namespace {

// The recorders' state is never destroyed: the module's detach at the end of
// the process calls its imports, and so the recorders, after `exit` has run
// the program's destructors.
std::mutex lock;
import_log& log_ = *new import_log;
std::string& failing_name = *new std::string;
DWORD failing_code = 0;
HMODULE failing_library = nullptr;
std::string& blocking_name = *new std::string;
HANDLE blocking_entered = nullptr, blocking_release = nullptr;
std::vector<SYSTEMTIME>& clock_script = *new std::vector<SYSTEMTIME>;
void (*sleep_hook)(int) = nullptr;
void (*lookup_hook)(HMODULE, const char*) = nullptr;
void (*load_hook)(const char*) = nullptr;
void (*probe_hook)(const char*) = nullptr;

// "ZUMRILS" for ...\ZUMRILS.DLL; "" when module is no loaded module (never
// the running program, which GetModuleFileNameA would give for null).
std::string module_base_name(HMODULE module) {
  char file[MAX_PATH];
  if (!module || !GetModuleFileNameA(module, file, sizeof file)) return "";
  std::string name = file;
  name.erase(0, name.find_last_of("\\/") + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

HMODULE WINAPI rec_LoadLibraryA(LPCSTR name) {
  {
    std::lock_guard<std::mutex> g(lock);
    log_.load_library.push_back(name ? name : "");
  }
  if (load_hook) load_hook(name ? name : "");
  return LoadLibraryA(name);
}

HMODULE WINAPI rec_GetModuleHandleA(LPCSTR name) {
  {
    std::lock_guard<std::mutex> g(lock);
    log_.get_module_handle.push_back(name ? name : "");
  }
  if (probe_hook) probe_hook(name ? name : "");
  return GetModuleHandleA(name);
}

FARPROC WINAPI rec_GetProcAddress(HMODULE module, LPCSTR name) {
  const bool by_name = reinterpret_cast<uintptr_t>(name) > 0xFFFF;
  HANDLE entered = nullptr, release = nullptr;
  DWORD fail_with = 0;
  const std::string in = by_name ? module_base_name(module) : "";
  if (by_name && lookup_hook) lookup_hook(module, name);
  {
    std::lock_guard<std::mutex> g(lock);
    if (by_name) {
      log_.get_proc_address.push_back(name);
      log_.get_proc_address_in.push_back(in);
      if (failing_name == name && (!failing_library || failing_library == module)) fail_with = failing_code;
      if (blocking_name == name) entered = blocking_entered, release = blocking_release;
    }
  }
  // The last error is set after the lock is let go, which may touch it.
  if (fail_with) {
    SetLastError(fail_with);
    return nullptr;
  }
  if (entered) {
    SetEvent(entered);
    WaitForSingleObject(release, INFINITE);
  }
  return GetProcAddress(module, name);
}

BOOL WINAPI rec_FreeLibrary(HMODULE module) {
  {
    std::lock_guard<std::mutex> g(lock);
    log_.free_library.push_back(module);
  }
  return FreeLibrary(module);
}

void WINAPI rec_Sleep(DWORD ms) {
  int count;
  {
    std::lock_guard<std::mutex> g(lock);
    count = ++log_.sleeps;
    log_.sleep_lengths.push_back(ms);
  }
  Sleep(ms);
  if (sleep_hook) sleep_hook(count);
}

void WINAPI rec_GetSystemTime(LPSYSTEMTIME time) {
  std::lock_guard<std::mutex> g(lock);
  const size_t n = static_cast<size_t>(log_.clock_reads++);
  if (clock_script.empty())
    GetSystemTime(time);
  else
    *time = clock_script[std::min(n, clock_script.size() - 1)];
}

LSTATUS WINAPI rec_RegOpenKeyExA(HKEY parent, LPCSTR name, DWORD options, REGSAM access, PHKEY out) {
  const LSTATUS status = RegOpenKeyExA(parent, name, options, access, out);
  std::lock_guard<std::mutex> g(lock);
  log_.reg_open.push_back(name ? name : "");
  if (status == ERROR_SUCCESS) ++log_.reg_opened;
  return status;
}

LSTATUS WINAPI rec_RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                    LPDWORD size) {
  {
    std::lock_guard<std::mutex> g(lock);
    log_.reg_query.push_back(name ? name : "");
  }
  return RegQueryValueExA(key, name, reserved, type, data, size);
}

LSTATUS WINAPI rec_RegCloseKey(HKEY key) {
  const LSTATUS status = RegCloseKey(key);
  std::lock_guard<std::mutex> g(lock);
  if (status == ERROR_SUCCESS) ++log_.reg_closed;
  return status;
}

// A box record in the log file: caption, style, owner, library file and text,
// each as <length>:<bytes>.
void put_field(FILE* f, const std::string& s) { fprintf(f, "%u:", static_cast<unsigned>(s.size())); fwrite(s.data(), 1, s.size(), f); }

int WINAPI rec_MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  message_box box{owner, text ? text : "", caption ? caption : "", style, ""};
  char file[MAX_PATH];
  HMODULE rts = GetModuleHandleA("ZUMRILS");
  if (!rts) rts = GetModuleHandleA("ZUMRILM");
  if (rts && GetModuleFileNameA(rts, file, sizeof file)) box.rts_file = file;
  char log_path[MAX_PATH];
  if (GetEnvironmentVariableA("BRAXILON_BOX_LOG", log_path, sizeof log_path)) {
    if (FILE* f = fopen(log_path, "ab")) {
      put_field(f, box.caption);
      put_field(f, std::to_string(box.style));
      put_field(f, std::to_string(reinterpret_cast<uintptr_t>(box.owner)));
      put_field(f, box.rts_file);
      put_field(f, box.text);
      fclose(f);
    }
  }
  std::lock_guard<std::mutex> g(lock);
  log_.boxes.push_back(box);
  return IDOK;
}

}  // namespace

std::vector<message_box> read_box_log(const std::string& path) {
  std::vector<message_box> boxes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return boxes;
  const auto field = [f](std::string& out) {
    unsigned n;
    if (fscanf(f, "%u:", &n) != 1) return false;
    out.resize(n);
    return fread(out.data(), 1, n, f) == n;
  };
  for (;;) {
    message_box box{};
    std::string style, owner;
    if (!field(box.caption) || !field(style) || !field(owner) || !field(box.rts_file) || !field(box.text)) break;
    box.style = static_cast<UINT>(std::stoul(style));
    box.owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoul(owner)));
    boxes.push_back(box);
  }
  fclose(f);
  return boxes;
}

import_log recorded() {
  std::lock_guard<std::mutex> g(lock);
  return log_;
}

void clear_recorded() {
  std::lock_guard<std::mutex> g(lock);
  log_ = import_log{};
}

void install_recorders(const module_under_test& m) {
  struct row { const char* dll; const char* function; void* recorder; };
  const row rows[] = {
      {"KERNEL32.dll", "LoadLibraryA", reinterpret_cast<void*>(&rec_LoadLibraryA)},
      {"KERNEL32.dll", "GetModuleHandleA", reinterpret_cast<void*>(&rec_GetModuleHandleA)},
      {"KERNEL32.dll", "GetProcAddress", reinterpret_cast<void*>(&rec_GetProcAddress)},
      {"KERNEL32.dll", "FreeLibrary", reinterpret_cast<void*>(&rec_FreeLibrary)},
      {"KERNEL32.dll", "Sleep", reinterpret_cast<void*>(&rec_Sleep)},
      {"KERNEL32.dll", "GetSystemTime", reinterpret_cast<void*>(&rec_GetSystemTime)},
      {"ADVAPI32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(&rec_RegOpenKeyExA)},
      {"ADVAPI32.dll", "RegQueryValueExA", reinterpret_cast<void*>(&rec_RegQueryValueExA)},
      {"ADVAPI32.dll", "RegCloseKey", reinterpret_cast<void*>(&rec_RegCloseKey)},
      {"USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&rec_MessageBoxA)},
  };
  for (const row& r : rows)
    ASSERT_NE(replace_import(m.handle, r.dll, r.function, r.recorder), nullptr) << r.function;
}

void fail_lookup(const char* name, DWORD code, HMODULE in_library) {
  std::lock_guard<std::mutex> g(lock);
  failing_name = name;
  failing_code = code;
  failing_library = in_library;
}

void block_lookup(const char* name, HANDLE entered, HANDLE release) {
  std::lock_guard<std::mutex> g(lock);
  blocking_name = name;
  blocking_entered = entered;
  blocking_release = release;
}

void script_clock(const std::vector<SYSTEMTIME>& times) {
  std::lock_guard<std::mutex> g(lock);
  clock_script = times;
}

void on_sleep(void (*hook)(int)) { sleep_hook = hook; }

void on_lookup(void (*hook)(HMODULE, const char*)) { lookup_hook = hook; }

void on_load(void (*hook)(const char*)) { load_hook = hook; }

void on_module_probe(void (*hook)(const char*)) { probe_hook = hook; }

SYSTEMTIME utc(WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME t = {};
  t.wYear = 2026;
  t.wMonth = 12;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  return t;
}
