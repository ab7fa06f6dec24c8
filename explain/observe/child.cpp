// The child process and its record: see child.h.
#include "explain/observe/child.h"
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include "explain/host/paths.h"
#include "explain/host/spawn.h"
#include "explain/observe/bind.h"
#include "explain/observe/watch.h"
#include "explain/text/command_line.h"
#include "explain/text/encoding.h"

namespace {

// Written by make_record and compared in child_main together with the size and mode, before any
// other field of the record is used.
constexpr uint32_t child_record_magic = 0x444C4843;  // "CHLD"
// Room for what the child saw: far more than a binding writes, mapped only
// as far as it is used.
constexpr uint32_t observation_capacity = 32u << 20;
// Room for what the --call child set up.
constexpr uint32_t call_setup_capacity = 1u << 20;

// The child's record, mapped by child_main; null before. Written by the
// child's one working thread, and by its last-resort catchers.
child_record* the_record;

// Copies the NUL-terminated text at from, as far as it can be read, cut to fit.
void copy_name(char* to, size_t size, const char* from) {
  size_t n = 0;
  for (; from && n + 1 < size && readable(from + n, 1); ++n)
    if (!(to[n] = from[n])) break;
  to[n < size ? n : size - 1] = 0;
}

// A fault that nothing in the child handled: noted, and the child ends with
// the exception's code, without the system's crash report.
LONG WINAPI fault_catcher(EXCEPTION_POINTERS* e) {
  child_fault& f = the_record->fault;
  const EXCEPTION_RECORD* x = e->ExceptionRecord;
  if (!f.kind) {
    f.code = x->ExceptionCode;
    f.address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(x->ExceptionAddress));
    f.params = x->NumberParameters < 2 ? x->NumberParameters : 2;
    for (uint32_t i = 0; i < f.params; ++i) f.info[i] = static_cast<uint32_t>(x->ExceptionInformation[i]);
    HMODULE holder = nullptr;
    wchar_t path[MAX_PATH];
    DWORD n = 0;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(x->ExceptionAddress), &holder) &&
        (n = GetModuleFileNameW(holder, path, MAX_PATH)) != 0 &&
        WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), f.module, sizeof f.module - 1, nullptr, nullptr) > 0)
      f.module_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(holder));
    f.module[sizeof f.module - 1] = 0;
    if (x->ExceptionCode == wine_stub_exception && x->NumberParameters >= 2) {
      copy_name(f.stub_library, sizeof f.stub_library, reinterpret_cast<const char*>(x->ExceptionInformation[0]));
      copy_name(f.stub_entry, sizeof f.stub_entry, reinterpret_cast<const char*>(x->ExceptionInformation[1]));
    }
    f.kind = fault_exception;
  }
  TerminateProcess(GetCurrentProcess(), x->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Shared by the handlers below. It must not return: abort would carry on, and operator new would
// call its handler again.
void fault_ends_child(child_fault_kind kind) {
  if (!the_record->fault.kind) the_record->fault.kind = kind;
  TerminateProcess(GetCurrentProcess(), 3);
}
void out_of_memory() { fault_ends_child(fault_out_of_memory); }
void aborted(int) { fault_ends_child(fault_aborted); }

// The first megabyte of what the child prints is kept; the rest counted.
constexpr size_t output_kept = 1u << 20;

// Reads what is waiting in the pipe into end's output; gives whether there was any.
bool drain(HANDLE pipe, child_end* end) {
  static char buffer[1 << 16];
  bool any = false;
  for (DWORD waiting = 0, got = 0; PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting;) {
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || !got) break;
    const size_t room = output_kept - end->output.size(), kept = got < room ? got : room;
    end->output.append(buffer, kept);
    end->output_dropped += got - kept;
    any = true;
  }
  return any;
}

// Waits for the child, reading its output meanwhile, and stops it at the
// first limit it passes (child.h): a stall, a call of the module that does
// not come back, an end that does not follow its work, the whole time.
void wait_for(const PROCESS_INFORMATION& pi, HANDLE pipe, const child_record& r, child_end* end) {
  const bool call = r.mode == static_cast<uint32_t>(child_mode::call);
  const ULONGLONG start = GetTickCount64();
  ULONGLONG moved = start, done = 0;  // when the child last went on; when its work was over (0: not yet)
  uint32_t begun = 0, ended = 0, steps = 0;
  end->timed_out = false;
  end->stop = child_stop::none;
  // While the child writes, its output is read at once, and counts as going on.
  for (bool printing = false; WaitForSingleObject(pi.hProcess, printing ? 0 : 20) == WAIT_TIMEOUT;) {
    printing = drain(pipe, end);
    const ULONGLONG now = GetTickCount64();
    const child_progress& p = r.progress;
    if (printing || p.begun != begun || p.ended != ended || p.steps != steps)
      begun = p.begun, ended = p.ended, steps = p.steps, moved = now;
    if (!done && (call ? r.call.stage == stage_returned : r.complete != 0)) done = now;
    child_stop stop = child_stop::none;
    if (done && now - done >= (call ? call_end_limit_ms : end_limit_ms))
      stop = child_stop::end_hung;
    else if (!done && begun != ended && now - moved >= start_up_limit_ms)
      stop = child_stop::call_hung;
    else if (!done && (call ? now - start >= call_timeout_ms : begun == ended && now - moved >= stall_limit_ms))
      stop = child_stop::stalled;
    else if (!call && now - start >= report_limit_ms)
      stop = child_stop::too_long;
    if (stop == child_stop::none) continue;
    if (stop == child_stop::call_hung) {
      end->stopped_call = begun;
      end->stopped_kind = static_cast<call_kind>(p.kind);
      end->stopped_name.assign(p.name, strnlen(p.name, sizeof p.name));
    }
    TerminateProcess(pi.hProcess, static_cast<UINT>(-2));
    WaitForSingleObject(pi.hProcess, INFINITE);
    end->timed_out = true;
    end->stop = stop;
  }
  drain(pipe, end);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  end->exit_code = static_cast<int32_t>(code);
}

// The shared record: zeroed, with the parent's fields set. Null on failure.
child_record* make_record(child_mode mode, const std::vector<uint32_t>& stubs, uint32_t stop_at_call, HANDLE* mapping) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  const uint32_t capacity = mode == child_mode::bind ? observation_capacity : call_setup_capacity;
  *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(child_record) + capacity, nullptr);
  auto* r = *mapping ? static_cast<child_record*>(MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
  if (!r) return nullptr;
  r->magic = child_record_magic;
  r->size = sizeof(child_record);
  r->mode = static_cast<uint32_t>(mode);
  r->capacity = capacity;
  r->stub_count = static_cast<uint32_t>(stubs.size() < most_stubs ? stubs.size() : most_stubs);
  for (uint32_t i = 0; i < r->stub_count; ++i) r->stubs[i] = stubs[i];
  r->stop_at_call = stop_at_call;
  return r;
}

// A line of Wine's own that says it aborted the process, in the child's
// output; "" when there is none.
std::string wine_abort_line(const std::string& output) {
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    // A last line without a newline runs to the end of the output, and the step past it then ends
    // the loop.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("wine: ", 0) == 0 || line.find("unimplemented function") != std::string::npos) return line;
    at = end + 1;
  }
  return "";
}

// Why the report's child gives no record: its refusal, or kind none.
refusal report_child_refusal(const std::string& dll, const child_end& end) {
  const child_fault& f = end.record.fault;
  if (end.stop == child_stop::stalled) return {.kind = refusal_kind::child_hung, .path = dll, .value = stall_limit_ms / 1000};
  if (end.stop == child_stop::call_hung)
    return {.kind = refusal_kind::child_call_hung, .path = dll, .name = end.stopped_name, .value = start_up_limit_ms / 1000};
  if (end.stop == child_stop::too_long)
    return {.kind = refusal_kind::child_too_long, .path = dll, .value = report_limit_ms / 1000};
  if (f.kind == fault_exception) return {.kind = refusal_kind::child_crashed, .path = dll, .fault = f};
  if (f.kind == fault_out_of_memory) return {.kind = refusal_kind::child_out_of_memory, .path = dll};
  if (f.kind == fault_aborted) return {.kind = refusal_kind::child_aborted, .path = dll};
  if (end.record.refused.kind) return refusal_in(end.record);
  const std::string abort_line = wine_abort_line(end.output);
  if (!abort_line.empty()) return {.kind = refusal_kind::child_wine_abort, .path = dll, .name = abort_line};
  if (!end.record.complete)
    return {.kind = refusal_kind::child_incomplete, .path = dll, .value = static_cast<uint32_t>(end.exit_code)};
  return {};  // a child whose end hung once its record was whole has given its report
}

}  // namespace

bool run_child(child_mode mode, const std::vector<std::string>& arguments, const std::vector<uint32_t>& stubs,
               uint32_t stop_at_call, child_end* end, refusal* why) {
  HANDLE mapping = nullptr;
  child_record* record = make_record(mode, stubs, stop_at_call, &mapping);
  if (!record) return *why = {.kind = refusal_kind::cannot_make_record, .error = GetLastError()}, false;
  const std::string self = own_program();
  std::string command = command_arg(self) + " " + (mode == child_mode::bind ? bind_child_flag : call_child_flag) + " " +
                        std::to_string(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mapping)));
  for (const std::string& a : arguments) command += " " + command_arg(a);
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  CreatePipe(&read_end, &write_end, &sa, 1u << 16);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi = {};
  DWORD error = 0;
  const bool started = start_tool_process(self, command, write_end, write_end, "", &pi, &error);
  CloseHandle(write_end);
  if (started) {
    // The child ends with this process; without a job, the time limit still stops one that hangs.
    const HANDLE job = job_that_ends_with_us(pi.hProcess);
    ResumeThread(pi.hThread);
    wait_for(pi, read_end, *record, end);
    if (job) CloseHandle(job);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    end->record = *record;
    const uint32_t length = record->length < record->capacity ? record->length : record->capacity;
    end->observation.assign(reinterpret_cast<const char*>(record + 1), length);
  }
  CloseHandle(read_end);
  UnmapViewOfFile(record);
  CloseHandle(mapping);
  if (!started) return *why = {.kind = refusal_kind::cannot_start_child, .path = self, .error = error}, false;
  child_record& r = end->record;
  r.refused.path[sizeof r.refused.path - 1] = 0;
  r.refused.name[sizeof r.refused.name - 1] = 0;
  r.module_version[sizeof r.module_version - 1] = 0;
  r.fault.module[sizeof r.fault.module - 1] = 0;
  r.fault.stub_library[sizeof r.fault.stub_library - 1] = 0;
  r.fault.stub_entry[sizeof r.fault.stub_entry - 1] = 0;
  r.call.box_caption[sizeof r.call.box_caption - 1] = 0;
  r.call.box_text[sizeof r.call.box_text - 1] = 0;
  r.call.unreadable_record[sizeof r.call.unreadable_record - 1] = 0;
  r.call.runtime_library[sizeof r.call.runtime_library - 1] = 0;
  for (auto& l : r.call.failed_load) l.asked[sizeof l.asked - 1] = 0;
  r.progress.name[sizeof r.progress.name - 1] = 0;
  return true;
}

refusal refusal_in(const child_record& r) {
  return {.kind = static_cast<refusal_kind>(r.refused.kind), .path = r.refused.path, .name = r.refused.name,
          .error = r.refused.error, .value = r.refused.value};
}

bool observe_binding(const std::vector<std::string>& arguments, const std::string& dll, const module_file& file,
                     const std::vector<int>& order, observation* seen, std::string* output, uint64_t* dropped,
                     refusal* why) {
  std::vector<uint32_t> stubs;
  for (int s : order) stubs.push_back(file.stubs[static_cast<size_t>(s)].rva);
  child_end end;
  if (!run_child(child_mode::bind, arguments, stubs, 0, &end, why)) return false;
  // A call that did not come back: the binding once more, stopped at that
  // call, as far as a program gets.
  if (end.stop == child_stop::call_hung && end.stopped_call) {
    const uint32_t call = end.stopped_call;
    const std::string asked = end.stopped_name;
    end = child_end();
    if (!run_child(child_mode::bind, arguments, stubs, call, &end, why)) return false;
    if (end.stop == child_stop::call_hung) end.stopped_name = asked;
  }
  *why = report_child_refusal(dll, end);
  if (why->kind != refusal_kind::none) return false;
  if (!decode_observation(reinterpret_cast<const uint8_t*>(end.observation.data()), end.observation.size(), seen))
    return *why = {.kind = refusal_kind::child_incomplete, .path = dll, .value = static_cast<uint32_t>(end.exit_code)},
           false;
  if (seen->facts.module_version_damaged) return *why = {.kind = refusal_kind::version_resource_damaged, .path = dll}, false;
  seen->end_hung = end.stop == child_stop::end_hung;
  *output = end.output;
  *dropped = end.output_dropped;
  return true;
}

bool observe_call(const std::vector<std::string>& arguments, const std::string& dll, call_observation* seen,
                  refusal* why) {
  child_end& end = seen->end;
  if (!run_child(child_mode::call, arguments, {}, 0, &end, why)) return false;
  if (end.record.refused.kind) return *why = refusal_in(end.record), false;
  if (end.record.version_damaged) return *why = {.kind = refusal_kind::version_resource_damaged, .path = dll}, false;
  seen->setup_known = decode_call_setup(reinterpret_cast<const uint8_t*>(end.observation.data()), end.observation.size(),
                                        &seen->setup);
  const child_fault& f = end.record.fault;
  if (f.kind == fault_exception && f.module_base)
    nearest_export(f.module, f.address - f.module_base, &seen->fault_export, &seen->fault_export_offset);
  seen->fault_beside_module = f.module_base && same_folder(f.module, dll);
  return true;
}

bool child_said_why(const child_end& end) {
  const call_part& c = end.record.call;
  return c.stage == stage_none && !end.record.fault.kind && !end.timed_out && end.exit_code == 2;
}

int child_refuses(child_record& r, const refusal& why) {
  r.refused.kind = static_cast<uint32_t>(why.kind);
  r.refused.error = why.error;
  r.refused.value = why.value;
  copy_cut(r.refused.path, sizeof r.refused.path, why.path.c_str());
  copy_cut(r.refused.name, sizeof r.refused.name, why.name.c_str());
  return 2;
}

void copy_cut(char* to, size_t size, const char* text) {
  size_t n = text ? strlen(text) : 0;
  if (n >= size) n = size - 1;
  if (n) memcpy(to, text, n);
  to[n] = 0;
}

child_record* open_child_record(const tool_options& options, refusal* why) {
  const bool call = !options.call_record.empty();
  const std::string& handle = call ? options.call_record : options.bind_record;
  char* end = nullptr;
  const uintptr_t value = strtoul(handle.c_str(), &end, 0);
  void* view = end && !*end && value ? MapViewOfFile(reinterpret_cast<HANDLE>(value), FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  auto* record = static_cast<child_record*>(view);
  const child_mode mode = call ? child_mode::call : child_mode::bind;
  if (!record || record->magic != child_record_magic || record->size != sizeof(child_record) ||
      record->mode != static_cast<uint32_t>(mode))
    return *why = {.kind = call ? refusal_kind::call_child_by_hand : refusal_kind::bind_child_by_hand}, nullptr;
  return record;
}

void child_step() {
  if (the_record) the_record->progress.steps = the_record->progress.steps + 1;
}

int child_main(const tool_options& options, const std::string& dll, child_record& record) {
  const bool call = record.mode == static_cast<uint32_t>(child_mode::call);
  the_record = &record;
  SetUnhandledExceptionFilter(&fault_catcher);
  std::set_new_handler(&out_of_memory);
  signal(SIGABRT, &aborted);
  auto* bytes = reinterpret_cast<uint8_t*>(&record + 1);
  return call ? call_child(options, dll, record, bytes) : bind_child(options, dll, record, bytes);
}
