// braxilon-explain: shows, on this machine, how braxilon.dll finds and binds
// its run-time library, and why it would fail. The data flows one way,
// through stages that are libraries, each linking only the ones below it:
//
//   observe: the command line and the host's set-up (cli/, host/), the
//            module's file, read with peimage's checked view (refused before
//            anything is loaded), then a child process that binds the
//            module's entries under the watch and records typed events, or
//            with --call calls BRAXILON once for real; a refusal is a kind
//            with its facts (observe/)
//   model:   the first call in types (model/interpret.cpp), its verdict:
//            exit code, counts, the box, fix or still (model/verdict.cpp);
//            the call's outcome and its advice (model/call.cpp)
//   render:  text or JSON, every sentence in render/words.cpp
//
// Under all three, text/ encodes and quotes. This file only wires them.
//
// Exit code 0: every entry binds to a run-time library; 1: an entry would
// end in the binding failure report or the null entry; 2: bad use, a file
// it refuses, a child that crashed, hung or was aborted, or a fault left in
// the tool (one line on the error stream, nothing on the output).
#include <windows.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include "explain/cli/options.h"
#include "explain/host/spawn.h"
#include "explain/model/call.h"
#include "explain/model/first_call.h"
#include "explain/model/verdict.h"
#include "explain/observe/child.h"
#include "explain/observe/module_file.h"
#include "explain/render/call_render.h"
#include "explain/render/render.h"
#include "explain/render/words.h"
#include "explain/text/encoding.h"

namespace {

int bad_use(const std::string& line) {
  const std::string out = for_output("braxilon-explain: " + line + "\n");
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
  return 2;
}
int refused(const refusal& why) { return bad_use(words::refusal(why)); }

// The last resort for a fault left in the tool itself: one line on the
// error stream and exit code 2, never the system's crash report on the
// output (a --json reader would get it). Written with WriteFile and ended
// with TerminateProcess: the C run-time's streams may be what broke.
void fault_line(const std::string& what) {
  const std::string line = "braxilon-explain: " + what + "\n";
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 2);
}

LONG WINAPI fault_filter(EXCEPTION_POINTERS* e) {
  fault_line(words::internal_fault(e->ExceptionRecord->ExceptionCode, e->ExceptionRecord->ExceptionAddress));
  return EXCEPTION_EXECUTE_HANDLER;
}
void out_of_memory() { fault_line(words::internal_fault_memory()); }
void aborted(int) { fault_line(words::internal_fault_aborted()); }

void write_out(const std::string& text, FILE* to) {
  fwrite(text.data(), 1, text.size(), to);
  fflush(to);
}

int report(const tool_options& o, const std::string& dll, const module_file& file,
           const std::vector<int>& order) {
  observation seen;
  std::string output;
  refusal why;
  if (!observe_binding(o.arguments, dll, file, order, &seen, &output, &why)) return refused(why);
  write_out(output, stderr);
  const first_call m = interpret(dll, file, order, o.entries.empty(), seen);
  const verdict v = judge(m);
  write_out(o.json ? report_json(m, v) : for_output(report_text(m, v)), stdout);
  return v.exit_code;
}

int call_report(const tool_options& o, const std::string& dll, const module_file& file) {
  call_observation seen;
  refusal why;
  if (!observe_call(o.arguments, dll, &seen, &why)) return refused(why);
  const child_end& end = seen.end;
  write_out(end.output, stderr);
  if (child_said_why(end)) return 2;
  const call_outcome outcome = judge_call(end.record.call, end.record.fault, end.timed_out, end.exit_code);
  const call_facts facts = facts_of_call(dll, file, seen, outcome);
  write_out(o.json ? call_json(facts, end, outcome) : for_output(call_text(facts, end, outcome)), stdout);
  return outcome.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(&fault_filter);
  std::set_new_handler(&out_of_memory);
  signal(SIGABRT, &aborted);
  tool_options options;
  refusal why;
  if (!parse_options(argc, argv, &options, &why)) return bad_use(words::bad_option(why));
  if (options.help) {
    fputs(words::usage(), stdout);
    return 0;
  }
  if (options.version) {
    fputs(words::version_line().c_str(), stdout);
    return 0;
  }
  // The children the tool starts: they load the module.
  if (!options.call_record.empty() || !options.bind_record.empty()) {
    child_record* record = open_child_record(options, &why);
    return record ? child_main(options, module_path(options), *record) : refused(why);
  }
  // The host's own folder is searched only from a copy of the tool placed there.
  if (!options.host.host_dir.empty() && options.host.placed_from.empty()) {
    int exit_code = 2;
    return run_from_host_dir(options, &exit_code, &why) ? exit_code : refused(why);
  }

  // Everything that can be refused is checked before anything is loaded.
  const std::string dll = module_path(options);
  module_file file;
  if (!read_module_file(dll, &file, &why, &exported_here)) return refused(why);
  std::vector<int> order;
  if (!bind_order(file, options.entries, &order, &why)) return refused(why);
  if (!call_options_agree(options, &why)) return refused(why);
  return options.call ? call_report(options, dll, file) : report(options, dll, file, order);
}
