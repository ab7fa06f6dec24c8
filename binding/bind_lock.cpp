// owrtsglu: the binding lock, a spin lock on the 32-bit word bind_lock, and
// the one way the module waits for a word another thread holds. The timed
// acquisition gives up after 10 seconds of the UTC clock, counted in whole
// seconds of the day (a change of wDay adds a day), so a clock set back or
// far forward ends the wait at its next check. Once the process ends, the
// holder of a lock still held is gone: both waits give up at once.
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
  for (unsigned passes = 0;;) {
    // The holder has ended with the process: the limit's outcome, at once.
    if (process_end_seen()) return 0;
    // The clock is read after each sleep: the spins before the first one
    // take microseconds, which the limit's whole seconds do not see.
    if (wait_pass(&passes)) {
      GetSystemTime(&t);
      uint32_t now = second_of_day(t);
      if (t.wDay != start_day) now += 86400;
      if (now - start > lock_limit_seconds) return 0;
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
