// braxilon-explain: shows, on this machine, how braxilon.dll finds and binds
// its run-time library, and why it would fail. The data flows one way:
//
//   options -> observe: the module's file, read with peimage's checked view
//                       (refused before anything is loaded), then a child
//                       process that binds the module's entries under the
//                       watch and records typed events (observe/)
//           -> model:   the first call in types (model/interpret.cpp)
//           -> verdict: exit code, counts, the box, fix or still (model/verdict.cpp)
//           -> render:  text or JSON, every sentence in render/words.cpp
//
// With --call the child calls BRAXILON once for real instead (call/).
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
#include "explain/call/outcome.h"
#include "explain/cli/options.h"
#include "explain/host/paths.h"
#include "explain/host/spawn.h"
#include "explain/model/first_call.h"
#include "explain/model/verdict.h"
#include "explain/observe/child.h"
#include "explain/observe/module_file.h"
#include "explain/render/call_render.h"
#include "explain/text/encoding.h"
#include "explain/render/render.h"
#include "explain/render/words.h"

namespace {

// A child that binds takes a fraction of a second; one that has not ended
// after this long has hung.
constexpr uint32_t bind_timeout_ms = 6000;

int bad_use(const std::string& line) {
  const std::string out = for_output("braxilon-explain: " + line + "\n");
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
  return 2;
}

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

// Whether the parent's own copy of a system library exports the entry.
bool system_exports(const std::string& library, const std::string& entry) {
  HMODULE h = GetModuleHandleA(library.c_str());
  if (!h) h = LoadLibraryA(library.c_str());
  if (!h) return false;
  if (entry.rfind("#", 0) == 0) return GetProcAddress(h, MAKEINTRESOURCEA(atoi(entry.c_str() + 1))) != nullptr;
  return GetProcAddress(h, entry.c_str()) != nullptr;
}

void write_out(const std::string& text, FILE* to) {
  fwrite(text.data(), 1, text.size(), to);
  fflush(to);
}

// The one line for a child that did not finish its record, or "".
std::string child_failure(const std::string& dll, const child_end& end) {
  const child_fault& f = end.record.fault;
  if (end.timed_out) return words::child_hung(dll, bind_timeout_ms / 1000);
  if (f.kind == fault_exception) return words::child_crashed(dll, f.code, words::fault_place(f));
  if (f.kind == fault_out_of_memory) return words::child_out_of_memory(dll);
  if (f.kind == fault_aborted) return words::child_aborted(dll);
  if (end.record.refusal[0]) return end.record.refusal;
  const std::string abort_line = wine_abort_line(end.output);
  if (!abort_line.empty()) return words::child_wine_abort(dll, abort_line);
  if (!end.record.complete) return words::child_incomplete(dll, end.exit_code);
  return "";
}

int report(const tool_options& o, const std::string& dll, const module_file& file,
           const std::vector<int>& order) {
  std::vector<uint32_t> stubs;
  for (int s : order) stubs.push_back(file.stubs[static_cast<size_t>(s)].rva);
  child_end end;
  std::string why;
  if (!run_child(child_mode::bind, o.arguments, stubs, bind_timeout_ms, &end, &why)) return bad_use(why);
  const std::string failure = child_failure(dll, end);
  if (!failure.empty()) return bad_use(failure);
  observation seen;
  if (!decode_observation(reinterpret_cast<const uint8_t*>(end.observation.data()), end.observation.size(), &seen))
    return bad_use(words::child_incomplete(dll, end.exit_code));
  if (seen.facts.module_version_damaged) return bad_use(words::version_resource_damaged(dll));
  write_out(end.output, stderr);
  const first_call m = interpret(dll, file, order, o.entries.empty(), seen);
  const verdict v = judge(m);
  write_out(o.json ? report_json(m, v) : for_output(report_text(m, v)), stdout);
  return v.exit_code;
}

// What the --call report says besides the child's record.
call_facts facts_of_call(const std::string& dll, const module_file& file, const child_end& end, const call_outcome& o) {
  call_facts facts;
  facts.dll = dll;
  facts.version = end.record.module_version;
  facts.needs = file.needs;
  facts.setup_known = decode_call_setup(reinterpret_cast<const uint8_t*>(end.observation.data()), end.observation.size(),
                                        &facts.setup);
  const child_fault& f = end.record.fault;
  if (f.kind == fault_exception && f.module_base)
    nearest_export(f.module, f.address - f.module_base, &facts.fault_export, &facts.fault_export_offset);
  facts.fix = call_fix_of(o, f, f.module_base && same_folder(f.module, dll));
  return facts;
}

int call_report(const tool_options& o, const std::string& dll, const module_file& file) {
  child_end end;
  std::string why;
  if (!run_child(child_mode::call, o.arguments, {}, call_timeout_ms, &end, &why)) return bad_use(why);
  if (end.record.refusal[0]) return bad_use(end.record.refusal);
  if (end.record.version_damaged) return bad_use(words::version_resource_damaged(dll));
  write_out(end.output, stderr);
  // A child that refused before its record was had has said why already.
  const call_part& c = end.record.call;
  if (c.stage == stage_none && !end.record.fault.kind && !end.timed_out && end.exit_code == 2) return 2;
  const call_outcome outcome = judge_call(c, end.record.fault, end.timed_out, end.exit_code);
  const call_facts facts = facts_of_call(dll, file, end, outcome);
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
  std::string why;
  if (!parse_options(argc, argv, &options, &why)) {
    if (!why.empty()) return bad_use(why + " (--help lists the options)");
    fputs(usage_text, stdout);
    return 0;
  }
  if (options.version) {
    fputs(words::version_line().c_str(), stdout);
    return 0;
  }
  // The children the tool starts: they load the module.
  if (!options.call_record.empty() || !options.bind_record.empty()) return child_main(options, module_path(options));
  // The host's own folder is searched only from a copy of the tool placed there.
  if (!options.host.host_dir.empty() && options.host.placed_from.empty()) return run_from_host_dir(options);

  // Everything that can be refused is checked before anything is loaded.
  const std::string dll = module_path(options);
  module_file file;
  if (!read_module_file(dll, &file, &why, &system_exports)) return bad_use(why);
  std::vector<int> order;
  if (!bind_order(file, options.entries, &order, &why)) return bad_use(why);
  if (options.call && !options.entries.empty()) return bad_use(words::call_with_entry());
  return options.call ? call_report(options, dll, file) : report(options, dll, file, order);
}
