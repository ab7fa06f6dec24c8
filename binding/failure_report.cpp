// owrtsglu: failure_entry, the binding target of a stub that cannot be bound.
// It runs on the stack of the caller that meant to call the run-time entry
// and never returns there. Exactly one arrival in the process explains the
// failure in a message box; every arrival then ends the process with -1, or,
// while the module entry runs its processing on this very thread, goes back
// to the entry's recovery point. Another thread must not unwind onto the
// entry's stack, so it ends the process like any other failure. Ending the
// process would take the box off the screen unread: an arrival that ends it
// first waits until the box has been dismissed.
#include "binding/binder.h"
#include "binding/binding_requirements.h"
#include "binding/binding_state.h"
#include "binding/failure_message.h"
#include "binding/recovery_point.h"
#include "binding/text.h"
#include <cstdlib>

namespace {

constexpr char report_caption[] = "Talverin Dynamic Binding";
constexpr UINT service_notification = 0x00200000;  // MB_SERVICE_NOTIFICATION
constexpr UINT report_style = MB_OK | MB_ICONERROR | MB_SETFOREGROUND | service_notification;
static_assert(report_style == 0x210010);

void show_report() {
  // The main library's file, as discovery left its name; only the sentences
  // about a library that is already loaded name it.
  char path[text_path_size];
  const char* library_path = nullptr;
  if ((rts_preloaded && version_rejected) || entry_missing) {
    if (HMODULE loaded = GetModuleHandleA(rts_base_name)) {
      if (GetModuleFileNameA(loaded, path, sizeof path)) {
        path[sizeof path - 1] = 0;  // a cut name is not terminated
        library_path = path;
      }
    }
  }
  const binding_requirements_record& req = binding_requirements;
  const failure_facts facts = {
      .entry_name = missing_entry_name,
      .to_upper = upper_char,
      .rts_handle = rts_handle,
      .oo_handle = oo_handle,
      .rts_preloaded = rts_preloaded != 0,
      .version_rejected = version_rejected != 0,
      .entry_missing = entry_missing != 0,
      .found_via_registry = found_via_registry != 0,
      .used_default_version = used_default_version != 0,
      .version_key_text = version_key_text,
      .found_major = found_major,
      .found_minor = found_minor,
      .rts_library_path = library_path,
      .selector_flags = req.selector_flags,
      .version_rule = req.version_rule,
      .required_major = req.required_major,
      .required_minor = req.required_minor,
  };
  char message[failure_message_size];
  compose_failure_message(facts, message, sizeof message);
  MessageBoxA(nullptr, message, report_caption, report_style);
}

}  // namespace

extern "C" [[noreturn]] void failure_entry() {
  if (__atomic_exchange_n(&report_shown, uint8_t{1}, __ATOMIC_ACQ_REL) == 0) {
    show_report();
    __atomic_store_n(&report_dismissed, uint8_t{1}, __ATOMIC_RELEASE);
  }
  if (entry_guard_active && entry_guard_thread == GetCurrentThreadId())
    longjmp(entry_recovery_point, -1);
  // Once the process ends, the thread that showed the box is gone with it.
  while (!__atomic_load_n(&report_dismissed, __ATOMIC_ACQUIRE) && !process_ending) Sleep(1);
  exit(-1);
}
