// owrtsglu: failure_entry, the binding target of a stub that cannot be bound.
// It runs on the stack of the caller that meant to call the run-time entry
// and never returns there. take_report decides what each arrival does about
// the box that explains the failure (one per process, two at most); then
// every arrival ends the process with -1, or, while the module entry runs
// its processing on this very thread, goes back to the entry's recovery
// point. Another thread must not unwind onto the entry's stack, so it ends
// the process like any other failure.
//
// Ending the process takes the box off the screen unread, so an arrival that
// would end it waits until the box has been dismissed, where that wait can
// end. It cannot in a library's entry point: the thread holds the loader
// lock, which the box's thread may need to bring its box up at all (a
// process's first window loads the display driver and the theme library).
// Nor on the box's own thread, whose modal loop ran the call. Such an
// arrival goes by how far the box has come (box_stage):
//   not started  it takes the report over and shows the box itself; the
//                thread that took the report waits for that box instead;
//   starting     it can neither wait for the box nor call into the window
//                system beside it: it ends the process at once, no box;
//   up           the second-box rule: it shows the report in a second box,
//                once per process; a later one ends the process at once;
//   dismissed    it ends the process at once.
#include "binding/binder.h"
#include "binding/binding_requirements.h"
#include "binding/binding_state.h"
#include "binding/failure_message.h"
#include "binding/recovery_point.h"
#include "binding/text.h"
#include <cstdlib>

extern "C" {
// The report's text as the arrival that took the report composed it, for an
// arrival that shows it in that one's place or again; report_text_ready is 1
// once it is complete, 0 before. Both written only by that arrival, before it
// claims the box.
char report_text[failure_message_size];
volatile uint8_t report_text_ready = 0;
// 1 once the second box has been shown (the second-box rule); taken by
// exchange, so at most two boxes are ever up. 0: none yet.
volatile uint8_t second_box_shown = 0;
}

namespace {

constexpr char report_caption[] = "Talverin Dynamic Binding";
constexpr UINT service_notification = 0x00200000;  // MB_SERVICE_NOTIFICATION
constexpr UINT report_style = MB_OK | MB_ICONERROR | MB_SETFOREGROUND | service_notification;
static_assert(report_style == 0x210010);

// The shortest period of a thread timer: the first tick that the box's modal
// loop dispatches says that the box is up.
constexpr UINT box_up_tick_ms = USER_TIMER_MINIMUM;

// What an arrival does about the box: take_report's decision.
enum class box_turn : uint8_t {
  show,        // it claimed the box: it shows it, and marks the dismissal
  show_again,  // the second-box rule: the box is up, and this arrival cannot wait for it
  wait,        // it waits until the box has been dismissed
  end_now,     // neither: it goes on at once
};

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

// Ticks only inside the box's modal loop, which dispatches a thread timer
// once the box has been drawn and nothing else is queued: the window
// system's start-up for the box is over.
void CALLBACK box_is_up(HWND, UINT, UINT_PTR timer, DWORD) {
  LONG starting = box_starting;
  __atomic_compare_exchange_n(&box_stage, &starting, box_up, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  KillTimer(nullptr, timer);
}

// The box. MessageBoxA shows nothing on a thread whose queue holds WM_QUIT
// (a window procedure's PostQuitMessage, then clean-up code that failed), so
// a pending quit is taken off for the box and put back after it, with its
// exit code, for a host whose thread goes on.
void show_box(const char* text) {
  MSG quit;
  const bool had_quit = PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
  const UINT_PTR timer = SetTimer(nullptr, 0, box_up_tick_ms, box_is_up);
  MessageBoxA(nullptr, text, report_caption, report_style);
  if (timer) KillTimer(nullptr, timer);
  if (had_quit) PostQuitMessage(static_cast<int>(quit.wParam));
}

// Moves box_stage from box_not_started to box_starting: this thread shows
// the box. False when another thread has claimed it.
bool claim_box(DWORD self) {
  LONG not_started = box_not_started;
  if (!__atomic_compare_exchange_n(&box_stage, &not_started, box_starting, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return false;
  box_thread = self;
  return true;
}

// Whether a wait for the box's dismissal can end: not in a library's entry
// point, not on the box's own thread.
bool can_wait_for_box(DWORD self) { return !loader_lock_held() && self != box_thread; }

// The box decision, once per arrival. The first arrival takes the report:
// it composes the text and claims the box, unless an arrival that could not
// wait has claimed it meanwhile. One in the module's own processing on this
// thread, or at the process's end, goes on at once; any other waits for the
// dismissal where it can, and otherwise goes by the box's stage (the
// file's first comment).
box_turn take_report(DWORD self, bool guarded_here) {
  if (__atomic_exchange_n(&report_shown, uint8_t{1}, __ATOMIC_ACQ_REL) == 0) {
    compose_report(report_text, sizeof report_text);
    __atomic_store_n(&report_text_ready, uint8_t{1}, __ATOMIC_RELEASE);
    if (claim_box(self)) return box_turn::show;
    // Claimed by a thread that holds the loader lock: not this one.
    return guarded_here || !can_wait_for_box(self) ? box_turn::end_now : box_turn::wait;
  }
  if (guarded_here || process_end_seen()) return box_turn::end_now;
  if (can_wait_for_box(self)) return box_turn::wait;
  for (;;) {
    const LONG stage = __atomic_load_n(&box_stage, __ATOMIC_ACQUIRE);
    if (stage == box_not_started) {
      if (claim_box(self)) return box_turn::show;
      continue;  // claimed meanwhile: go by its stage
    }
    // The second-box rule.
    if (stage == box_up && __atomic_exchange_n(&second_box_shown, uint8_t{1}, __ATOMIC_ACQ_REL) == 0)
      return box_turn::show_again;
    return box_turn::end_now;
  }
}

// The process's end stops this thread before its detaches begin, so only the
// dismissal ends this wait.
void wait_for_dismissal() {
  for (unsigned passes = 0; __atomic_load_n(&box_stage, __ATOMIC_ACQUIRE) != box_returned;) wait_pass(&passes);
}

// Ends the process with -1. exit runs the host's atexit functions and
// flushes its streams, but it first takes msvcrt's exit lock, with no limit.
// That wait can last for good in a library's entry point (a thread inside
// exit may run an atexit function that waits for the loader lock this one
// holds), and while another thread is inside exit (an atexit function that
// joins this thread). There ExitProcess, which needs only the loader lock.
[[noreturn]] void end_process() {
  if (loader_lock_held() || !crt_exit_lock_free()) ExitProcess(static_cast<UINT>(-1));
  exit(-1);
}

}  // namespace

extern "C" [[noreturn]] void failure_entry() {
  const DWORD self = GetCurrentThreadId();
  const bool guarded_here = entry_guard_active && entry_guard_thread == self;
  const box_turn turn = take_report(self, guarded_here);
  if (turn == box_turn::show || turn == box_turn::show_again) {
    // The text of the arrival that took the report, or this arrival's own
    // when that one has not finished it.
    char own_text[failure_message_size];
    const char* text = report_text;
    if (!__atomic_load_n(&report_text_ready, __ATOMIC_ACQUIRE)) {
      compose_report(own_text, sizeof own_text);
      text = own_text;
    }
    show_box(text);
    if (turn == box_turn::show) __atomic_store_n(&box_stage, box_returned, __ATOMIC_RELEASE);
  } else if (turn == box_turn::wait) {
    wait_for_dismissal();
  }
  if (guarded_here) longjmp(entry_recovery_point, -1);
  end_process();
}
