// The --call child: sets up the host through the code the report uses,
// loads the module, puts its box catcher in place and calls BRAXILON once,
// as a host without a call-site marker would, with a request block of its
// own. The run-time library's own calls are made for real.
#include <windows.h>
#include <cstring>
#include "binding/runtime_interface.h"
#include "explain/observe/bind.h"
#include "explain/observe/call_program.h"
#include "explain/observe/file_version.h"
#include "explain/observe/watch.h"
#include "explain/text/encoding.h"
#include "peimage/pe_view.h"
#include "program/program_layout.h"

namespace {

// The child's record while it calls; null before. Written by the one calling thread.
call_part* the_call;
uint8_t request_block[16];  // the block of the call: 0, 1, 2, ... with FF FF FF FF in the status; 0 before

// In place of the module's MessageBoxA: the box is noted, never shown.
int WINAPI box_catcher(HWND, LPCSTR text, LPCSTR caption, UINT style) {
  call_part* c = the_call;
  if (c->boxes++ == 0) {
    copy_cut(c->box_text, sizeof c->box_text, text);
    copy_cut(c->box_caption, sizeof c->box_caption, caption);
    c->box_style = style;
  }
  return IDOK;
}

// In place of the module's LoadLibraryA: the load counted for the parent's
// limit (a library's start-up that does not end) as the recorders count
// theirs, a failed one noted.
HMODULE WINAPI load_watcher(LPCSTR name) {
  begin_call(call_kind::load, name ? utf8_of(name) : std::string());
  HMODULE h = LoadLibraryA(name);
  const DWORD error = GetLastError();
  end_call();
  call_part* c = the_call;
  if (!h && c->failed_loads++ < most_failed_loads) {
    c->failed_load[c->failed_loads - 1].error = error;
    copy_cut(c->failed_load[c->failed_loads - 1].asked, sizeof c->failed_load[0].asked, name ? utf8_of(name).c_str() : "");
  }
  SetLastError(error);
  return h;
}

// In place of the module's GetProcAddress: a version record that lies
// where nothing can be read is noted with its library, before the module
// faults reading it.
FARPROC WINAPI lookup_watcher(HMODULE module, LPCSTR name) {
  FARPROC found = GetProcAddress(module, name);
  const DWORD error = GetLastError();
  if (found && reinterpret_cast<uintptr_t>(name) > 0xFFFF && strcmp(name, version_record_export) == 0) {
    if (!version_record_readable(reinterpret_cast<const void*>(found)))
      copy_cut(the_call->unreadable_record, sizeof the_call->unreadable_record, file_of_module(module).c_str());
  }
  SetLastError(error);
  return found;
}

}  // namespace

int call_child(const tool_options& options, const std::string& dll, child_record& r, uint8_t* bytes) {
  call_setup setup;
  refusal why;
  if (!set_up_as_host(options, dll, &setup.host, &setup.host_search, &setup.module_imports, &why))
    return child_refuses(r, why);
  setup.windows = windows_now();
  setup.wow64 = running_wow64();
  const std::string encoded = encode_call_setup(setup);
  if (encoded.size() <= r.capacity) memcpy(bytes, encoded.data(), encoded.size()), r.length = static_cast<uint32_t>(encoded.size());
  the_call = &r.call;
  count_calls(&r.progress, 0);
  bool damaged = false;
  copy_cut(r.module_version, sizeof r.module_version, file_version(dll, &damaged).c_str());
  r.version_damaged = damaged;
  // A module the host could not load is not loaded here either: this
  // process has its imports loaded, which a host need not.
  for (const module_import& i : setup.module_imports)
    if (i.reach == import_reach::out_of_reach) return 1;
  // The module's attach runs here; it calls nothing of the run-time library.
  HMODULE module = LoadLibraryW(wide_of(dll).c_str());
  if (!module) return child_refuses(r, {.kind = refusal_kind::cannot_load, .path = dll, .error = GetLastError()});
  if (!patch_import(module, "USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&box_catcher)))
    return child_refuses(r, {.kind = refusal_kind::missing_import, .path = dll, .name = "USER32.dll!MessageBoxA"});
  if (!patch_import(module, "KERNEL32.dll", "LoadLibraryA", reinterpret_cast<void*>(&load_watcher)))
    return child_refuses(r, {.kind = refusal_kind::missing_import, .path = dll, .name = "KERNEL32.dll!LoadLibraryA"});
  if (!patch_import(module, "KERNEL32.dll", "GetProcAddress", reinterpret_cast<void*>(&lookup_watcher)))
    return child_refuses(r, {.kind = refusal_kind::missing_import, .path = dll, .name = "KERNEL32.dll!GetProcAddress"});
  const FARPROC program = GetProcAddress(module, "BRAXILON");
  if (!program) return child_refuses(r, {.kind = refusal_kind::no_program_export, .path = dll});

  for (size_t i = 0; i < sizeof request_block; ++i) request_block[i] = static_cast<uint8_t>(i);
  memset(request_block + REQUEST_STATUS, 0xFF, 4);
  memcpy(r.call.block_before, request_block, sizeof request_block);
  r.call.stage = stage_calling;
  r.call.return_code = call_program(reinterpret_cast<const void*>(program), request_block);
  memcpy(r.call.block_after, request_block, sizeof request_block);
  for (const char* name : {"ZUMRILM", "ZUMRILS"})
    if (!r.call.runtime_library[0])
      copy_cut(r.call.runtime_library, sizeof r.call.runtime_library, file_of_module(GetModuleHandleA(name)).c_str());
  r.call.stage = stage_returned;
  return 0;
}
