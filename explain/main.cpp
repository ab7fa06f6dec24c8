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
#include <new>
#include "explain/cli/options.h"
#include "explain/host/paths.h"
#include "explain/host/setup.h"
#include "explain/host/spawn.h"
#include "explain/model/call.h"
#include "explain/model/first_call.h"
#include "explain/model/live_model.h"
#include "explain/model/verdict.h"
#include "explain/observe/child.h"
#include "explain/observe/live_process.h"
#include "explain/observe/module_file.h"
#include "explain/render/call_render.h"
#include "explain/render/live_render.h"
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
  uint64_t dropped = 0;
  refusal why;
  if (!observe_binding(o.arguments, dll, file, order, &seen, &output, &dropped, &why)) return refused(why);
  write_out(for_output(words::relayed_output(utf8_of(output), dropped)), stderr);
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
  write_out(for_output(words::relayed_output(utf8_of(end.output), end.output_dropped)), stderr);
  if (child_said_why(end)) return 2;
  const call_outcome outcome = judge_call(end.record.call, end.record.fault, end.timed_out, end.exit_code, end.stop,
                                          imports_out_of_reach(seen));
  const call_facts facts = facts_of_call(dll, file, seen, outcome);
  write_out(o.json ? call_json(facts, end, outcome) : for_output(call_text(facts, end, outcome)), stdout);
  return outcome.exit_code;
}

// --pid's prediction: the report without --pid, for the copy of the module
// the live report judges, made with the process's own program folder (this
// tool runs from a copy placed there, unless placed_why says why not),
// working directory and PATH, and --hklm when given.
live_prediction predict(const tool_options& o, const live_model& m, const refusal& placed_why) {
  live_prediction p;
  p.copy = static_cast<int>(judged_copy(m));
  p.placed_why = placed_why;
  const live_process& process = m.process;
  const std::string dll =
      process.libraries[static_cast<size_t>(process.modules[static_cast<size_t>(m.copies[static_cast<size_t>(p.copy)].module)].library)].path;
  std::vector<std::string>& a = p.arguments;
  a = {"--dll", dll};
  if (!o.host.hklm.empty()) a.insert(a.end(), {"--hklm", o.host.hklm});
  a.insert(a.end(), {"--path", process.has_path ? process.path : std::string()});
  if (is_folder(process.cwd)) a.insert(a.end(), {"--host-cwd", process.cwd});
  std::vector<std::string> run = a;
  if (!o.host.placed_from.empty()) {
    a.insert(a.end(), {"--host-dir", o.host.host_dir});
    run.insert(run.end(), {"--host-dir", o.host.host_dir, placed_copy_flag, o.host.placed_from});
  }
  module_file file;
  std::vector<int> order;
  observation seen;
  std::string output;
  uint64_t dropped = 0;
  if (!read_module_file(dll, &file, &p.why, &exported_here) || !bind_order(file, {}, &order, &p.why) ||
      !observe_binding(run, dll, file, order, &seen, &output, &dropped, &p.why))
    return p;
  write_out(for_output(words::relayed_output(utf8_of(output), dropped)), stderr);
  p.model = interpret(dll, file, order, true, seen);
  p.judged = judge(p.model);
  p.run = true;
  compare_prediction(m, &p);
  return p;
}

int live_report(const tool_options& o) {
  refusal why, placed_why;
  // The prediction searches the program's folder first only from a copy of
  // this tool placed there, as --host-dir does; where none can be placed, it
  // is made without, and says so.
  if (o.host.placed_from.empty()) {
    std::string program;
    if (!read_live_program(o.pid, &program, &why)) return refused(why);
    const std::string folder = without_final_slash(folder_of(program));
    if (!same_folder(folder, without_final_slash(tool_folder(o.host)))) {
      tool_options placed = o;
      placed.host.host_dir = folder;
      int exit_code = 2;
      if (run_from_host_dir(placed, &exit_code, &placed_why)) return exit_code;
      if (placed_why.kind == refusal_kind::host_dir_copy_hung) return refused(placed_why);
    }
  }
  live_process process;
  if (!read_live_process(o.pid, &process, &why)) return refused(why);
  const live_model m = judge_live(process);
  const live_prediction p = predict(o, m, placed_why);
  write_out(o.json ? live_json(m, p) : for_output(live_text(m, p)), stdout);
  return m.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool's own process loads libraries of its own only from the system
  // folder, so none put beside it, or beside its copy in a host's folder,
  // can run; the children that load the module search as the host would.
  if (!starts_a_child(argc, argv)) load_only_from_the_system_folder();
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
  if (options.has_pid) return live_report(options);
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
