// owrtsglu: failure_entry, the binding target of a stub that cannot be bound.
// It runs on the stack of the caller that meant to call the run-time entry
// and never returns there. Exactly one arrival in the process takes the
// report and explains the failure in a message box; every arrival then ends
// the process with -1, or, while the module entry runs its processing on
// this very thread, goes back to the entry's recovery point. Another thread
// must not unwind onto the entry's stack, so it ends the process like any
// other failure. Ending the process would take the box off the screen
// unread, so an arrival that ends it waits until the box has been dismissed,
// where that wait can end: not on the box's own thread (its modal loop ran
// the call), not in a library's entry point (the box may need the loader
// lock that this thread holds to appear at all), not once the process is
// ending. Such an arrival shows the report itself instead, once per process,
// and then ends the process.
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

// The report's text as the arrival that took the report composed it, for an
// arrival that shows it again; report_text_ready is 1 once it is complete.
// Both written only by that arrival, before its box.
char report_text[failure_message_size];
volatile uint8_t report_text_ready = 0;
// 1 once an arrival that could not wait for the box has shown the report
// itself; taken by exchange, so at most two boxes are ever up.
volatile uint8_t report_shown_again = 0;

// Composes the report from the binding state as it is now.
void compose_report(char* message, size_t size) {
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
  compose_failure_message(facts, message, size);
}

void show_report(const char* message) { MessageBoxA(nullptr, message, report_caption, report_style); }

// For an arrival that did not take the report: returns once the process may
// end. It waits for the box's dismissal only where that wait can end;
// elsewhere it shows the report itself first, unless another such arrival
// already has.
void await_report(DWORD self) {
  if (process_end_seen() || __atomic_load_n(&report_dismissed, __ATOMIC_ACQUIRE)) return;
  if (!loader_lock_held() && self != report_thread) {
    // The process's end stops this thread before its detaches begin, so
    // only the dismissal ends this wait.
    while (!__atomic_load_n(&report_dismissed, __ATOMIC_ACQUIRE)) Sleep(1);
    return;
  }
  // In a library's entry point the other box may never appear until this
  // thread lets the loader lock go; on the box's own thread the box cannot
  // be dismissed while this call holds up its modal loop.
  if (__atomic_exchange_n(&report_shown_again, uint8_t{1}, __ATOMIC_ACQ_REL) != 0) return;
  if (__atomic_load_n(&report_text_ready, __ATOMIC_ACQUIRE)) {
    show_report(report_text);
  } else {
    char message[failure_message_size];
    compose_report(message, sizeof message);
    show_report(message);
  }
}

// exit(-1), except in a library's entry point: there exit could wait for
// msvcrt's exit lock while another thread that holds it runs an atexit
// function waiting for the loader lock this thread holds. ExitProcess needs
// no lock but that one. (msvcrt's _exit takes the exit lock on Windows too.)
[[noreturn]] void end_process() {
  if (loader_lock_held()) ExitProcess(static_cast<UINT>(-1));
  exit(-1);
}

}  // namespace

extern "C" [[noreturn]] void failure_entry() {
  const DWORD self = GetCurrentThreadId();
  const bool guarded_here = entry_guard_active && entry_guard_thread == self;
  if (__atomic_exchange_n(&report_shown, uint8_t{1}, __ATOMIC_ACQ_REL) == 0) {
    report_thread = self;
    compose_report(report_text, sizeof report_text);
    __atomic_store_n(&report_text_ready, uint8_t{1}, __ATOMIC_RELEASE);
    show_report(report_text);
    __atomic_store_n(&report_dismissed, uint8_t{1}, __ATOMIC_RELEASE);
  } else if (!guarded_here) {
    await_report(self);
  }
  if (guarded_here) longjmp(entry_recovery_point, -1);
  end_process();
}
