// owrtsglu: the binding lock, a spin lock on the 32-bit word bind_lock. The
// timed acquisition gives up after 10 seconds of the UTC clock, counted in
// whole seconds of the day (a change of wDay adds a day), so a clock set back
// or far forward ends the wait at its next check. Once the process ends, the
// holder of a lock still held is gone: both waits give up at once.
#include "binding/binder.h"
#include "binding/binding_state.h"

namespace {

constexpr uint32_t lock_limit_seconds = 10;

uint32_t second_of_day(const SYSTEMTIME& t) {
  return t.wHour * 3600u + t.wMinute * 60u + t.wSecond;
}

}  // namespace

extern "C" {

uint32_t acquire_bind_lock() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  const uint32_t start = second_of_day(t);
  const WORD start_day = t.wDay;
  if (InterlockedExchange(&bind_lock, 1) != 1) return 1;
  for (;;) {
    // The holder has ended with the process: the limit's outcome, at once.
    if (process_ending) return 0;
    Sleep(0);
    GetSystemTime(&t);
    uint32_t now = second_of_day(t);
    if (t.wDay != start_day) now += 86400;
    if (now - start > lock_limit_seconds) return 0;
    if (InterlockedExchange(&bind_lock, 1) != 1) return 1;
  }
}

uint32_t acquire_bind_lock_untimed() {
  while (InterlockedExchange(&bind_lock, 1) == 1) {
    if (process_ending) return 0;
    Sleep(0);
  }
  return 1;
}

void release_bind_lock() {
  __atomic_store_n(&bind_lock, 0, __ATOMIC_RELEASE);
}

}  // extern "C"
