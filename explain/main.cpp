// braxilon-explain: shows, on this machine, how braxilon.dll finds and binds
// its run-time library, and why it would fail. It loads the module, puts its
// watch into the module's imports (explain/watch.h), binds the entries of
// the stub table through the module's own binder, and reports what the
// module asked of the system and where each stub went (explain/report.h).
// The options and the host they describe: explain/host_setup.h.
//
// With --call it calls BRAXILON once for real instead, in a child process
// set up the same way (explain/call.h).
//
// Exit code 0: every entry binds to a run-time library; 1: an entry would
// end in the binding failure report or the null entry; 2: bad use, a file
// it refuses, or a fault left in the tool (one line, no report).
#include <windows.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include "binding/binding_layout.h"
#include "explain/call.h"
#include "explain/host_setup.h"
#include "explain/module_file.h"
#include "explain/report.h"
#include "explain/watch.h"
#include "program/first_call.h"

namespace {

int bad_use(const std::string& line) {
  fprintf(stderr, "braxilon-explain: %s\n", line.c_str());
  return 2;
}

// The last resort for a fault left in the tool or in what it loads: one
// line on the error stream and exit code 2, never the system's crash report
// on the output (a --json reader would get it). Written with WriteFile and
// ended with TerminateProcess: the C run-time's streams and the module's
// detach may be what broke.
void fault_line(const char* what) {
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), what, static_cast<DWORD>(strlen(what)), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 2);
}

LONG WINAPI fault_filter(EXCEPTION_POINTERS* e) {
  char line[128];
  snprintf(line, sizeof line, "braxilon-explain: internal fault (exception 0x%08lX at %p), no report\n",
           e->ExceptionRecord->ExceptionCode, e->ExceptionRecord->ExceptionAddress);
  line[sizeof line - 1] = 0;
  fault_line(line);
  return EXCEPTION_EXECUTE_HANDLER;
}

void out_of_memory() { fault_line("braxilon-explain: internal fault (out of memory), no report\n"); }

void aborted(int) { fault_line("braxilon-explain: internal fault (aborted), no report\n"); }

}  // namespace

int main(int argc, char** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(&fault_filter);
  std::set_new_handler(&out_of_memory);
  signal(SIGABRT, &aborted);
  tool_options options;
  std::string why;
  if (!parse_options(argc, argv, &options, &why)) {
    if (why.empty()) {
      fputs(usage_text, stdout);
      return 0;
    }
    return bad_use(why + " (--help lists the options)");
  }
  // The host's own folder is searched only from a copy of the tool placed there.
  if (!options.host.host_dir.empty() && options.host.placed_from.empty()) return run_from_host_dir(options);

  run_setting run;
  run.dll = full_path(options.dll.empty() ? tool_folder(options.host) + "braxilon.dll" : options.dll);

  // Everything that can be refused is checked before anything runs.
  module_file file;
  if (!read_module_file(run.dll, &file, &why)) return bad_use(why);
  // By default in the order a program's first call binds them, so that the
  // first box is the one the program shows; then the entries it does not reach.
  std::vector<bound_entry> entries;
  if (options.entries.empty()) {
    std::vector<bool> taken(file.stubs.size(), false);
    for (const char* name : first_call_entries)
      for (size_t s = 0; s < file.stubs.size(); ++s)
        if (!taken[s] && file.stubs[s].name == name) {
          entries.push_back({static_cast<int>(s), false, nullptr});
          taken[s] = true;
        }
    for (size_t s = 0; s < file.stubs.size(); ++s)
      if (!taken[s]) entries.push_back({static_cast<int>(s), false, nullptr});
  }
  for (const std::string& w : options.entries) {
    size_t s = 0;
    while (s < file.stubs.size() && file.stubs[s].name != w) ++s;
    if (s == file.stubs.size()) return bad_use("the module has no stub for the entry " + shown(w));
    entries.push_back({static_cast<int>(s), false, nullptr});
  }
  if (options.call && !options.entries.empty()) return bad_use("--call calls BRAXILON: it binds no single --entry");
  if (options.call && options.call_record.empty()) return call_in_child(run.dll, argc, argv, options.json);

  if (!apply_host_setup(options.host, &run.host, &why)) return bad_use(why);

  if (!options.call_record.empty()) return call_as_child(run.dll, options.call_record);

  // The module's attach runs here, and the libraries it loads run their own
  // start-up code; the tool calls no run-time entry.
  HMODULE module = LoadLibraryA(run.dll.c_str());
  if (!module) return bad_use("cannot load " + shown(run.dll) + " (error " + std::to_string(GetLastError()) + ")");
  std::string missing;
  if (!install_watch(module, &missing))
    return bad_use(shown(run.dll) + ": not this module (it does not import " + missing + ")");

  auto* base = reinterpret_cast<const uint8_t*>(module);
  for (bound_entry& e : entries) {
    const uint8_t* stub = base + file.stubs[static_cast<size_t>(e.stub)].rva;
    if (stub[0] != stub_call_byte0 || stub[1] != stub_call_byte1)
      return bad_use(shown(run.dll) + ": the stub of " + visible(file.stubs[static_cast<size_t>(e.stub)].name) + " is not unbound");
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint8_t* stub = base + file.stubs[static_cast<size_t>(entries[i].stub)].rva;
    entries[i].ended = bind_through_stub(stub, static_cast<int>(i));
    if (stub[0] == stub_jump_byte) {
      int32_t d;
      memcpy(&d, stub + 1, 4);
      entries[i].target = stub + stub_jump_size + d;
    }
  }
  const int code = print_report(run, file, entries, options.json, options.entries.empty());
  // The module stays loaded and watched: its detach at the exit binds, if
  // it must, against the same watch, and nothing of it is shown.
  stop_noting();
  return code;
}
