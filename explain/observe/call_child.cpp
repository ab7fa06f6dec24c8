// The --call child: sets up the host through the code the report uses,
// loads the module, puts its box catcher in place and calls BRAXILON once,
// as a host without a call-site marker would, with a request block of its
// own. The run-time library's own calls are made for real.
#include <windows.h>
#include <cstring>
#include "explain/host/setup.h"
#include "explain/observe/bind.h"
#include "explain/observe/call_program.h"
#include "explain/observe/file_version.h"
#include "explain/observe/search.h"
#include "explain/text/encoding.h"
#include "peimage/pe_view.h"
#include "program/program_layout.h"

namespace {

// The child's record while it calls; null before. Written by the one calling thread.
call_part* the_call;
uint8_t request_block[16];  // the block of the call: 0, 1, 2, ... with FF FF FF FF in the status; 0 before

void copy_text(char* to, size_t size, const char* from) {
  size_t n = from ? strlen(from) : 0;
  if (n >= size) n = size - 1;
  if (n) memcpy(to, from, n);
  to[n] = 0;
}

// In place of the module's MessageBoxA: the box is noted, never shown.
int WINAPI box_catcher(HWND, LPCSTR text, LPCSTR caption, UINT style) {
  call_part* c = the_call;
  if (c->boxes++ == 0) {
    copy_text(c->box_text, sizeof c->box_text, text);
    copy_text(c->box_caption, sizeof c->box_caption, caption);
    c->box_style = style;
  }
  return IDOK;
}

}  // namespace

int call_child(const tool_options& options, const std::string& dll, child_record& r, uint8_t* bytes) {
  call_setup setup;
  refusal why;
  if (!apply_host_setup(options.host, &setup.host, &why)) return child_refuses(r, why);
  setup.host_search = loader_search(setup.host.added_directories);
  setup.windows = windows_now();
  setup.wow64 = running_wow64();
  const std::string encoded = encode_call_setup(setup);
  if (encoded.size() <= r.capacity) memcpy(bytes, encoded.data(), encoded.size()), r.length = static_cast<uint32_t>(encoded.size());
  the_call = &r.call;
  bool damaged = false;
  copy_text(r.module_version, sizeof r.module_version, file_version(dll, &damaged).c_str());
  r.version_damaged = damaged;
  // The module's attach runs here; it calls nothing of the run-time library.
  HMODULE module = LoadLibraryW(wide_of(dll).c_str());
  if (!module) return child_refuses(r, {.kind = refusal_kind::cannot_load, .path = dll, .error = GetLastError()});
  if (!patch_import(module, "USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&box_catcher)))
    return child_refuses(r, {.kind = refusal_kind::missing_import, .path = dll, .name = "USER32.dll!MessageBoxA"});
  const FARPROC program = GetProcAddress(module, "BRAXILON");
  if (!program) return child_refuses(r, {.kind = refusal_kind::no_program_export, .path = dll});

  for (size_t i = 0; i < sizeof request_block; ++i) request_block[i] = static_cast<uint8_t>(i);
  memset(request_block + REQUEST_STATUS, 0xFF, 4);
  memcpy(r.call.block_before, request_block, sizeof request_block);
  r.call.stage = stage_calling;
  r.call.return_code = call_program(reinterpret_cast<const void*>(program), request_block);
  memcpy(r.call.block_after, request_block, sizeof request_block);
  r.call.stage = stage_returned;
  return 0;
}
