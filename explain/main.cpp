// braxilon-explain: shows, on this machine, how braxilon.dll finds and binds
// its run-time library, and why it would fail. It loads the module, puts its
// watch into the module's imports (explain/watch.h), binds every entry of
// the stub table through the module's own binder, and reports what the
// module asked of the system and where each stub went (explain/report.h).
//
//   braxilon-explain [--dll PATH] [--entry NAME]... [--json] [--hklm KEY] [--preload FILE] [--call]
//
// With --call it calls BRAXILON once for real instead, in a child process
// set up the same way (explain/call.h).
//
// Exit code 0: every entry binds to a run-time library; 1: an entry would
// end in the binding failure report or the null entry; 2: bad use.
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "explain/call.h"
#include "explain/module_file.h"
#include "explain/report.h"
#include "explain/watch.h"

namespace {

const char usage[] =
    "usage: braxilon-explain [--dll PATH] [--entry NAME]... [--json] [--hklm KEY] [--preload FILE] [--call]\n"
    "  --dll PATH      the module to explain (default: braxilon.dll beside this program)\n"
    "  --entry NAME    bind only this entry of the module's stub table (repeatable)\n"
    "  --json          print the report as one JSON document\n"
    "  --hklm KEY      read HKEY_LOCAL_MACHINE from the key HKEY_CURRENT_USER\\KEY instead\n"
    "  --preload FILE  load this library first, as a host that loaded the run-time itself\n"
    "  --call          call BRAXILON once, in a child process set up as above, and report the status, the\n"
    "                  return code, the failure box (captured, not shown) or the crash; the run-time\n"
    "                  library's own calls are made for real: run it only where that is safe\n";

int bad_use(const std::string& line) {
  fprintf(stderr, "braxilon-explain: %s\n", line.c_str());
  return 2;
}

std::string full_path(const std::string& path) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n && n < sizeof full ? std::string(full) : path;
}

std::string beside_this_program(const char* name) {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string dir = self;
  const size_t slash = dir.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + name;
}

// KEY below HKEY_CURRENT_USER, given with or without that root's name.
std::string below_current_user(std::string key) {
  for (const char* root : {"HKEY_CURRENT_USER\\", "HKCU\\"})
    if (_strnicmp(key.c_str(), root, strlen(root)) == 0) return key.substr(strlen(root));
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dll, hklm, preload;
  std::vector<std::string> wanted;
  bool as_json = false, call = false;
  std::string call_record;  // set in the child of --call
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--json") {
      as_json = true;
    } else if (a == "--call") {
      call = true;
    } else if (a == call_child_flag && has_value) {
      call_record = argv[++i];
    } else if ((a == "--dll" || a == "--entry" || a == "--hklm" || a == "--preload") && has_value) {
      const std::string v = argv[++i];
      if (a == "--dll") dll = v;
      if (a == "--entry") wanted.push_back(v);
      if (a == "--hklm") hklm = below_current_user(v);
      if (a == "--preload") preload = v;
    } else if (a == "--help" || a == "-h") {
      fputs(usage, stdout);
      return 0;
    } else {
      fputs(usage, stderr);
      return bad_use(has_value || a.rfind("--", 0) != 0 ? "unknown option " + a : a + " needs a value");
    }
  }
  run_setting run;
  run.dll = full_path(dll.empty() ? beside_this_program("braxilon.dll") : dll);

  // Everything that can be refused is checked before anything runs.
  module_file file;
  std::string why;
  if (!read_module_file(run.dll, &file, &why)) return bad_use(why);
  std::vector<bound_entry> entries;
  if (wanted.empty())
    for (size_t s = 0; s < file.stubs.size(); ++s) entries.push_back({static_cast<int>(s), false, nullptr});
  for (const std::string& w : wanted) {
    size_t s = 0;
    while (s < file.stubs.size() && file.stubs[s].name != w) ++s;
    if (s == file.stubs.size()) return bad_use("the module has no stub for the entry " + w);
    entries.push_back({static_cast<int>(s), false, nullptr});
  }
  if (call && !wanted.empty()) return bad_use("--call calls BRAXILON: it binds no single --entry");
  if (call && call_record.empty()) return call_in_child(run.dll, argc, argv, as_json);

  if (!hklm.empty()) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, hklm.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return bad_use("cannot open HKEY_CURRENT_USER\\" + hklm);
    if (RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS)
      return bad_use("cannot map HKEY_LOCAL_MACHINE onto HKEY_CURRENT_USER\\" + hklm);
    run.hklm = hklm;
  }
  if (!preload.empty()) {
    HMODULE h = LoadLibraryA(preload.c_str());
    if (!h) return bad_use("cannot load " + preload + " (error " + std::to_string(GetLastError()) + ")");
    char path[MAX_PATH] = {};
    GetModuleFileNameA(h, path, sizeof path);
    run.preload = preload;
    run.preload_file = path;
  }

  if (!call_record.empty()) return call_as_child(run.dll, call_record);

  // The module's attach runs here; it calls nothing of the run-time library.
  HMODULE module = LoadLibraryA(run.dll.c_str());
  if (!module) return bad_use("cannot load " + run.dll + " (error " + std::to_string(GetLastError()) + ")");
  std::string missing;
  if (!install_watch(module, &missing)) return bad_use(run.dll + ": not this module (it does not import " + missing + ")");

  auto* base = reinterpret_cast<const uint8_t*>(module);
  for (bound_entry& e : entries) {
    const uint8_t* stub = base + file.stubs[static_cast<size_t>(e.stub)].rva;
    if (stub[0] != 0xFF || stub[1] != 0x15)
      return bad_use(run.dll + ": the stub of " + file.stubs[static_cast<size_t>(e.stub)].name + " is not unbound");
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint8_t* stub = base + file.stubs[static_cast<size_t>(entries[i].stub)].rva;
    entries[i].ended = bind_through_stub(stub, static_cast<int>(i));
    if (stub[0] == 0xE9) {
      int32_t d;
      memcpy(&d, stub + 1, 4);
      entries[i].target = stub + 5 + d;
    }
  }
  const int code = print_report(run, file, entries, as_json);
  // The module stays loaded and watched: its detach at the exit binds, if
  // it must, against the same watch, and nothing of it is shown.
  stop_noting();
  return code;
}
