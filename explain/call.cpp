// braxilon-explain --call: see call.h. The parent makes the record, starts
// the child and words what the record and the child's exit code say; the
// child loads the module, puts its catchers in place and makes the call.
#include "explain/call.h"
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "explain/file_version.h"
#include "explain/host_setup.h"
#include "explain/report.h"
#include "peimage/pe_view.h"

namespace {

// What the child did, in memory shared by the two processes: the parent
// makes it zeroed with magic and size set, the child fills it in, the
// parent reads it after the child has ended and trusts none of it.
struct call_record {
  uint32_t magic;              // call_record_magic, set by the parent
  uint32_t size;               // sizeof(call_record), set by the parent
  uint32_t stage;              // how far the child got: call_stage
  uint32_t boxes;              // MessageBoxA calls of the module
  uint8_t block_before[16];    // the request block as handed to BRAXILON
  uint8_t block_after[16];     // and as it came back (stage returned)
  int32_t return_code;         // BRAXILON's result (stage returned)
  uint32_t box_style;          // the first box: its style,
  char box_caption[128];       // caption
  char box_text[1024];         // and text, each cut to fit and terminated
  uint32_t crashed;            // 1 once the exception filter ran
  uint32_t crash_code;         // ExceptionCode
  uint32_t crash_address;      // ExceptionAddress
  uint32_t crash_params;       // NumberParameters, at most 2 kept
  uint32_t crash_info[2];      // ExceptionInformation[0..1]
  uint32_t crash_module_base;  // the module holding crash_address, 0: none
  char crash_module[MAX_PATH]; // and its file
};
static_assert(sizeof(call_record) == 1496, "the record's layout is the same in parent and child");
static_assert(offsetof(call_record, box_text) == 184 && offsetof(call_record, crash_module) == 1236,
              "the record's layout is the same in parent and child");

constexpr uint32_t call_record_magic = 0x4C4C4143;  // "CALL"
constexpr DWORD call_timeout_ms = 60000;

enum call_stage : uint32_t {
  stage_none = 0,      // the child did not reach the call: it refused its set-up or died
  stage_calling = 1,   // the module is loaded, its box caught, and BRAXILON entered
  stage_returned = 2,  // BRAXILON returned
};

// The child's state, written only in the child's one calling thread (and
// by its exception filter).
call_record* the_record;    // the parent's record, mapped by call_as_child; null before
uint8_t request_block[16];  // the block of the call: 0, 1, 2, ... with FF FF FF FF in the status; 0 before

void copy_text(char* to, size_t size, const char* from) {
  size_t n = from ? strlen(from) : 0;
  if (n >= size) n = size - 1;
  if (n) memcpy(to, from, n);
  to[n] = 0;
}

// --- the child -------------------------------------------------------------

// In place of the module's MessageBoxA: the box is noted, never shown.
int WINAPI box_catcher(HWND, LPCSTR text, LPCSTR caption, UINT style) {
  call_record* r = the_record;
  if (r->boxes++ == 0) {
    copy_text(r->box_text, sizeof r->box_text, text);
    copy_text(r->box_caption, sizeof r->box_caption, caption);
    r->box_style = style;
  }
  return IDOK;
}

// A crash that nothing in the process handled: noted, and the process ends
// with the exception's code, without the system's crash report.
LONG WINAPI crash_catcher(EXCEPTION_POINTERS* e) {
  call_record* r = the_record;
  const EXCEPTION_RECORD* x = e->ExceptionRecord;
  if (!r->crashed) {
    r->crash_code = x->ExceptionCode;
    r->crash_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(x->ExceptionAddress));
    r->crash_params = x->NumberParameters < 2 ? x->NumberParameters : 2;
    for (uint32_t i = 0; i < r->crash_params; ++i) r->crash_info[i] = static_cast<uint32_t>(x->ExceptionInformation[i]);
    HMODULE holder = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(x->ExceptionAddress), &holder) &&
        GetModuleFileNameA(holder, r->crash_module, sizeof r->crash_module))
      r->crash_module_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(holder));
    r->crash_module[sizeof r->crash_module - 1] = 0;
    r->crashed = 1;
  }
  TerminateProcess(GetCurrentProcess(), x->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

int child_refuses(const std::string& line) {
  fprintf(stderr, "braxilon-explain: %s\n", line.c_str());
  return 2;
}

// --- the parent ------------------------------------------------------------

int32_t status_of(const uint8_t* block) {
  int32_t s;
  memcpy(&s, block + 5, 4);
  return s;
}

// What happened, worded from the record and the child's exit code.
struct call_outcome {
  call_record r;        // the record, its texts terminated
  bool timed_out;       // the child was stopped after call_timeout_ms
  int32_t child_exit;   // the child's exit code
  std::string verdict;
  int exit_code;
};

std::string crash_text(const call_record& r) {
  std::string what;
  const char* const access[] = {"reading", "writing"};
  if (r.crash_code == EXCEPTION_ACCESS_VIOLATION && r.crash_params == 2)
    what = format("access violation, %s address 0x%08X",
                  r.crash_info[0] < 2 ? access[r.crash_info[0]] : r.crash_info[0] == 8 ? "executing" : "at",
                  r.crash_info[1]);
  const struct {
    uint32_t code;
    const char* name;
  } names[] = {{EXCEPTION_ACCESS_VIOLATION, "access violation"}, {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
               {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"}, {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
               {EXCEPTION_BREAKPOINT, "breakpoint"}, {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"}};
  for (const auto& n : names)
    if (what.empty() && n.code == r.crash_code) what = n.name;
  std::string out = format("exception 0x%08X", r.crash_code);
  if (!what.empty()) out += " (" + what + ")";
  out += format(" at 0x%08X", r.crash_address);
  if (r.crash_module_base)
    out += ", " + shown(r.crash_module) + format("+0x%X", r.crash_address - r.crash_module_base);
  else
    out += ", in no loaded module";
  return out;
}

call_outcome judge(const call_record& record, bool timed_out, int32_t child_exit) {
  call_outcome o = {record, timed_out, child_exit, "", 1};
  call_record& r = o.r;
  r.box_caption[sizeof r.box_caption - 1] = 0;
  r.box_text[sizeof r.box_text - 1] = 0;
  r.crash_module[sizeof r.crash_module - 1] = 0;
  const bool returned = r.stage == stage_returned;
  if (r.crashed)
    o.verdict = format("FAILS: the call crashed the child process (exception 0x%08X)", r.crash_code);
  else if (r.boxes)
    o.verdict = "FAILS: a run-time entry could not be bound: a program calling BRAXILON here shows this box and ends "
                "with exit code -1";
  else if (timed_out)
    o.verdict = format("FAILS: BRAXILON did not return within %lu seconds; the child was stopped", call_timeout_ms / 1000);
  else if (!returned)
    o.verdict = format("FAILS: the child ended with exit code %d before BRAXILON returned", child_exit);
  else if (status_of(r.block_after) != 4)
    o.verdict = format("FAILS: BRAXILON returned with status %d, not 4", status_of(r.block_after));
  else if (child_exit != 0)
    o.verdict = format("FAILS: BRAXILON returned with status 4, but the child then ended with exit code %d", child_exit);
  else
    o.verdict = format("OK: BRAXILON returned with status 4 and return code %d", r.return_code), o.exit_code = 0;
  return o;
}

void print_text(const std::string& dll, const call_outcome& o) {
  const call_record& r = o.r;
  printf("module   %s\n", shown(dll).c_str());
  const std::string version = file_version(dll);
  printf("file     version %s\n", version.empty() ? "none (no version resource)" : version.c_str());
  printf("call     BRAXILON, once, in a child process with the set-up of the report; the run-time library's own "
         "calls were made for real\n");
  if (r.stage == stage_none)
    printf("  call     not made: the child ended before it\n");
  else
    printf("  block    before %s\n", hex_bytes(r.block_before, sizeof r.block_before).c_str());
  if (r.stage == stage_returned) {
    printf("  block    after  %s\n", hex_bytes(r.block_after, sizeof r.block_after).c_str());
    printf("  status   bytes %s: status %d\n", hex_bytes(r.block_after + 5, 4).c_str(), status_of(r.block_after));
    printf("  return   code %d\n", r.return_code);
  } else if (r.stage != stage_none) {
    printf("  return   none: BRAXILON did not return\n");
  }
  if (r.boxes) {
    printf("  box      the message box would read (caption %s, style 0x%X); it was captured, not shown:\n",
           shown(r.box_caption).c_str(), r.box_style);
    print_box_lines(r.box_text);
    if (r.boxes > 1) printf("           (and %u more boxes)\n", r.boxes - 1);
  }
  if (r.crashed) printf("  crash    %s\n", crash_text(r).c_str());
  if (o.timed_out)
    printf("  exit     none: stopped after %lu seconds\n", call_timeout_ms / 1000);
  else
    printf("  exit     code %d (0x%08X)\n", o.child_exit, static_cast<uint32_t>(o.child_exit));
  printf("\nverdict  %s\n", o.verdict.c_str());
}

void print_json(const std::string& dll, const call_outcome& o) {
  const call_record& r = o.r;
  const bool returned = r.stage == stage_returned;
  const std::string version = file_version(dll);
  std::string j = "{\"module\":" + json_string(dll) +
                  ",\"file_version\":" + (version.empty() ? std::string("null") : json_string(version)) + ",\"call\":{";
  j += "\"block_before\":" +
       (r.stage == stage_none ? std::string("null") : json_string(hex_bytes(r.block_before, sizeof r.block_before)));
  j += std::string(",\"entered\":") + (r.stage != stage_none ? "true" : "false");
  j += std::string(",\"returned\":") + (returned ? "true" : "false");
  if (returned)
    j += ",\"block_after\":" + json_string(hex_bytes(r.block_after, sizeof r.block_after)) +
         ",\"status_bytes\":" + json_string(hex_bytes(r.block_after + 5, 4)) +
         format(",\"status\":%d,\"return_code\":%d", status_of(r.block_after), r.return_code);
  else
    j += ",\"block_after\":null,\"status_bytes\":null,\"status\":null,\"return_code\":null";
  if (r.boxes)
    j += ",\"box\":{\"text\":" + json_string(r.box_text) + ",\"caption\":" + json_string(r.box_caption) +
         format(",\"style\":%u,\"shown\":false,\"count\":%u}", r.box_style, r.boxes);
  else
    j += ",\"box\":null";
  if (r.crashed)
    j += format(",\"crash\":{\"code\":%u,\"address\":%u,", r.crash_code, r.crash_address) +
         "\"module\":" + (r.crash_module_base ? json_string(r.crash_module) : std::string("null")) +
         format(",\"offset\":%u,", r.crash_module_base ? r.crash_address - r.crash_module_base : 0) +
         "\"text\":" + json_string(crash_text(r)) + "}";
  else
    j += ",\"crash\":null";
  j += std::string(",\"timed_out\":") + (o.timed_out ? "true" : "false");
  j += o.timed_out ? std::string(",\"child_exit_code\":null") : format(",\"child_exit_code\":%d", o.child_exit);
  j += "},\"verdict\":" + json_string(o.verdict) + format(",\"exit_code\":%d}", o.exit_code);
  printf("%s\n", j.c_str());
}

}  // namespace

int call_as_child(const std::string& dll, const std::string& record_handle) {
  char* end = nullptr;
  const uintptr_t value = strtoul(record_handle.c_str(), &end, 0);
  void* view = end && !*end && value
                   ? MapViewOfFile(reinterpret_cast<HANDLE>(value), FILE_MAP_WRITE, 0, 0, sizeof(call_record))
                   : nullptr;
  auto* record = static_cast<call_record*>(view);
  if (!record || record->magic != call_record_magic || record->size != sizeof(call_record))
    return child_refuses(std::string(call_child_flag) + " is the tool's own: use --call");
  the_record = record;
  SetUnhandledExceptionFilter(&crash_catcher);

  // The module's attach runs here; it calls nothing of the run-time library.
  HMODULE module = LoadLibraryA(dll.c_str());
  if (!module) return child_refuses("cannot load " + shown(dll) + " (error " + std::to_string(GetLastError()) + ")");
  if (!patch_import(module, "USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&box_catcher)))
    return child_refuses(shown(dll) + ": not this module (it does not import USER32.dll!MessageBoxA)");
  const FARPROC program = GetProcAddress(module, "BRAXILON");
  if (!program) return child_refuses(shown(dll) + ": not this module (it exports no BRAXILON)");

  for (size_t i = 0; i < sizeof request_block; ++i) request_block[i] = static_cast<uint8_t>(i);
  memset(request_block + 5, 0xFF, 4);
  memcpy(record->block_before, request_block, sizeof request_block);
  record->stage = stage_calling;
  record->return_code = call_program(reinterpret_cast<const void*>(program), request_block);
  memcpy(record->block_after, request_block, sizeof request_block);
  record->stage = stage_returned;
  return 0;
}

int call_in_child(const std::string& dll, int argc, char** argv, bool json) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(call_record), nullptr);
  auto* record = mapping ? static_cast<call_record*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(call_record)))
                         : nullptr;
  if (!record) {
    fprintf(stderr, "braxilon-explain: cannot make the call's record (error %lu)\n", GetLastError());
    return 1;
  }
  record->magic = call_record_magic;
  record->size = sizeof(call_record);

  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string command = command_arg(self) + " " + call_child_flag + " " +
                        std::to_string(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mapping)));
  for (int i = 1; i < argc; ++i) command += " " + command_arg(argv[i]);

  // The child's output, the run-time library's included, goes to the
  // error stream: the standard output keeps the report alone.
  PROCESS_INFORMATION pi = {};
  DWORD error = 0;
  if (!start_tool_process(self, command, STD_ERROR_HANDLE, "", &pi, &error)) {
    fprintf(stderr, "braxilon-explain: cannot start %s (error %lu)\n", self, error);
    return 1;
  }
  const bool timed_out = WaitForSingleObject(pi.hProcess, call_timeout_ms) != WAIT_OBJECT_0;
  if (timed_out) {
    TerminateProcess(pi.hProcess, static_cast<UINT>(-2));
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const call_record seen = *record;
  UnmapViewOfFile(record);
  CloseHandle(mapping);

  // A child that refused its set-up has said why on the error stream.
  if (seen.stage == stage_none && !seen.crashed && !timed_out && code == 2) return 2;
  const call_outcome o = judge(seen, timed_out, static_cast<int32_t>(code));
  if (json)
    print_json(dll, o);
  else
    print_text(dll, o);
  fflush(stdout);
  return o.exit_code;
}
