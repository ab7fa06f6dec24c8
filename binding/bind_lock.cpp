// owrtsglu: the binding lock, a spin lock on the 32-bit word bind_lock, and
// wait_pass, the pass that every wait of the module's own code makes while
// it waits for a word another thread writes (the table in binder.h). The
// timed acquisition gives up after 10 seconds of the UTC clock, counted in
// whole seconds of the day (a change of wDay adds a day), so a clock set back
// or far forward ends the wait at its next check; and in a library's entry
// point it gives up as soon as discovery is seen held up by the loader lock
// that the waiter holds. Once the process ends, the holder of a lock still
// held is gone: both waits give up at once.
#include "binding/binder.h"
#include "binding/binding_state.h"

namespace {

constexpr uint32_t lock_limit_seconds = 10;

// A holder normally lets go within a few dozen instructions: a waiter spins
// this many `pause`s first, which sees most holds end, and then sleeps a
// tick at a time, so a holder that is off the processor, or stalled in a
// library's start-up, costs its waiters next to nothing. (Sleep(0) would
// spin as hard as a bare loop while another thread is ready to run.)
constexpr unsigned wait_spins = 100;

uint32_t second_of_day(const SYSTEMTIME& t) {
  return t.wHour * 3600u + t.wMinute * 60u + t.wSecond;
}

// A waiter in a library's entry point holds the loader lock, which every
// call of discovery's into the loader needs: once discovery is inside one,
// it cannot go on until the waiter has let go, and the wait cannot succeed.
// A call seen under way for this long counts as held up: the time lets a
// call that returns without the loader lock (a failed search, where the
// loader allows that) return, and a thread that has returned from one but
// not yet counted it, count it.
constexpr DWORD loader_stall_ms = 50;

// The loader call of discovery's last seen under way, and since when; one
// per wait.
struct loader_watch {
  LONG call = 0;
  DWORD since = 0;
};

// True once discovery has been inside the same call into the loader for
// loader_stall_ms while this thread holds the loader lock.
bool discovery_held_up_by_us(loader_watch* w) {
  const LONG call = __atomic_load_n(&discovery_loader_calls, __ATOMIC_ACQUIRE);
  if (!(call & 1) || !loader_lock_held()) {
    w->call = 0;
    return false;
  }
  const DWORD now = GetTickCount();
  if (call != w->call) {
    w->call = call;
    w->since = now;
    return false;
  }
  return now - w->since >= loader_stall_ms;
}

}  // namespace

extern "C" {

uint32_t wait_pass(unsigned* passes) {
  if (*passes < wait_spins) {
    ++*passes;
    __builtin_ia32_pause();
    return 0;
  }
  Sleep(1);
  return 1;
}

uint32_t acquire_bind_lock() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  const uint32_t start = second_of_day(t);
  const WORD start_day = t.wDay;
  if (InterlockedExchange(&bind_lock, 1) != 1) return 1;
  loader_watch discovery;
  for (unsigned passes = 0;;) {
    // The holder has ended with the process: the limit's outcome, at once.
    if (process_end_seen()) return 0;
    // The clocks are read after each sleep: the spins before the first one
    // take microseconds, which the limit's whole seconds do not see.
    if (wait_pass(&passes)) {
      GetSystemTime(&t);
      uint32_t now = second_of_day(t);
      if (t.wDay != start_day) now += 86400;
      if (now - start > lock_limit_seconds) return 0;
      if (discovery_held_up_by_us(&discovery)) return 0;
    }
    if (InterlockedExchange(&bind_lock, 1) != 1) return 1;
  }
}

uint32_t acquire_bind_lock_untimed() {
  for (unsigned passes = 0; InterlockedExchange(&bind_lock, 1) == 1;) {
    if (process_end_seen()) return 0;
    wait_pass(&passes);
  }
  return 1;
}

void release_bind_lock() {
  __atomic_store_n(&bind_lock, 0, __ATOMIC_RELEASE);
}

}  // extern "C"
