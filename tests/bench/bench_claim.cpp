// Prints what waiting behind a held rewrite claim costs: 16 threads rewrite
// one stub whose claim another thread holds for 2 s, as a holder taken off
// the processor would. For the module's own wait (a bounded spin with
// `pause`, then Sleep(1)), next to an exchange with Sleep(0) between tries
// (the wait the claim had before) and to threads blocked on an event (the
// floor: a wait the system wakes), it gives the CPU the waiters used while
// the claim was held, in cores, and the time from the release until the last
// of them was through.
// A benchmark: it prints figures and judges nothing.
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <vector>
#include "bench/clock.h"
#include "support/test_support.h"

namespace {

constexpr int waiters = 16;
constexpr DWORD hold_ms = 2000;

using rewrite_fn = void (*)(uint8_t*, const void*);
using claim_fn = volatile LONG* (*)(const uint8_t*);

enum class way { module_claim, sleep0_exchange, event_floor };

struct run_state {
  way how;
  rewrite_fn rewrite;
  uint8_t* stub;
  const void* target;
  volatile LONG* claim;  // the module's claim of stub, or the bench's own word
  HANDLE event;          // the floor's
  volatile LONG ready;
  double through_ns[waiters];
};

struct waiter_arg {
  run_state* s;
  int index;
};

DWORD WINAPI wait_and_go(void* p) {
  const waiter_arg& a = *static_cast<const waiter_arg*>(p);
  run_state& s = *a.s;
  InterlockedIncrement(&s.ready);
  switch (s.how) {
    case way::module_claim:
      s.rewrite(s.stub, s.target);
      break;
    case way::sleep0_exchange:
      while (InterlockedExchange(s.claim, 1) == 1) Sleep(0);
      __atomic_store_n(s.claim, 0, __ATOMIC_RELEASE);
      break;
    case way::event_floor:
      WaitForSingleObject(s.event, INFINITE);
      break;
  }
  s.through_ns[a.index] = now_ns();
  return 0;
}

double cpu_seconds() {
  FILETIME created, ended, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  const auto ticks = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

struct figures {
  double cores;       // CPU of the process while the claim was held, over the wall time held
  double through_ms;  // release to the last waiter through
};

figures run(run_state& s) {
  s.ready = 0;
  *s.claim = 1;  // held by this thread, which now sleeps
  if (s.event) ResetEvent(s.event);
  waiter_arg args[waiters];
  HANDLE threads[waiters];
  for (int i = 0; i < waiters; ++i) {
    args[i] = {&s, i};
    threads[i] = CreateThread(nullptr, 0, wait_and_go, &args[i], 0, nullptr);
  }
  while (s.ready < waiters) Sleep(1);
  Sleep(50);  // every waiter inside its wait
  const double cpu0 = cpu_seconds(), wall0 = now_ns();
  Sleep(hold_ms);
  const double cpu1 = cpu_seconds(), wall1 = now_ns();
  const double released = now_ns();
  __atomic_store_n(s.claim, 0, __ATOMIC_RELEASE);
  if (s.event) SetEvent(s.event);
  WaitForMultipleObjects(waiters, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  const double last = *std::max_element(s.through_ns, s.through_ns + waiters);
  return {(cpu1 - cpu0) / ((wall1 - wall0) / 1e9), (last - released) / 1e6};
}

}  // namespace

int main() {
  SetDllDirectoryA(build_path("tests/rt/quick_s").c_str());
  HMODULE module = LoadLibraryA(build_path("module/braxilon.dll").c_str());
  if (!module) {
    printf("braxilon.dll does not load\n");
    return 1;
  }
  const auto rewrite = reinterpret_cast<rewrite_fn>(symbol_address(module, "rewrite_stub"));
  const auto claim_of = reinterpret_cast<claim_fn>(symbol_address(module, "stub_claim"));
  uint8_t* stub = find_stub(module, "_qXgprogcheckexit");
  const void* target = symbol_address(module, "null_entry");
  if (!rewrite || !claim_of || !stub || !target) {
    printf("the module's rewrite, claim or stub cannot be found\n");
    return 1;
  }
  static volatile LONG own_word = 0;
  run_state module_wait = {way::module_claim, rewrite, stub, target, claim_of(stub), nullptr, 0, {}};
  run_state sleep0_wait = {way::sleep0_exchange, nullptr, nullptr, nullptr, &own_word, nullptr, 0, {}};
  run_state floor_wait = {way::event_floor, nullptr, nullptr, nullptr, &own_word,
                          CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, {}};
  const figures m = run(module_wait), z = run(sleep0_wait), f = run(floor_wait);
  printf("%d threads waiting behind a rewrite claim held for %.1f s by a thread that sleeps:\n", waiters,
         hold_ms / 1000.0);
  printf("                                            CPU while held   release to all through\n");
  printf("  the module's claim (pause x100, Sleep(1))   %6.2f cores   %8.2f ms\n", m.cores, m.through_ms);
  printf("  exchange and Sleep(0) (the claim before)    %6.2f cores   %8.2f ms\n", z.cores, z.through_ms);
  printf("  blocked on an event (the floor)             %6.2f cores   %8.2f ms\n", f.cores, f.through_ms);
  return 0;
}
