// Prints what a run-time call costs through a bound binding stub, next to a
// direct call, a call through a function pointer and a `jmp [slot]` thunk to
// the same entry of a stand-in that returns at once; what binding a stub
// by its first call costs once the run-time library is known, next to one
// GetProcAddress and a call through the pointer it gives; and what waiting
// costs: 16 threads rewrite one stub whose claim another thread holds for
// 2 s, as a holder taken off the processor would, and 8 threads take
// bind_lock with acquire_bind_lock while another holds it for 2 s, as a
// discovery stalled in a library's start-up would. For the module's own wait
// (a bounded spin with `pause`, then Sleep(1)), next to an exchange with
// Sleep(0) between tries (the wait the claim and the lock had before; the
// lock's also read the clock after each) and to threads blocked on an event
// (the floor: a wait the system wakes), it gives the CPU the waiters used
// while the word was held, in cores, and the time from the release until the
// last of them was through.
// A benchmark: it prints figures and judges nothing.
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bench/clock.h"
#include "support/test_support.h"

namespace {

constexpr int calls_per_pass = 16;

uint8_t* executable(size_t size) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
}

void put32(uint8_t*& p, uint32_t v) {
  memcpy(p, &v, 4);
  p += 4;
}

// A loop of `passes` passes, each making 16 calls: `call rel32` to target,
// or `call [pointer]` when pointer is given. ebx counts; the entries keep it.
using loop_fn = void (*)();
loop_fn make_loop(const void* target, const void* const* pointer, uint32_t passes) {
  uint8_t* code = executable(4096);
  uint8_t* p = code;
  *p++ = 0x53;                                   // push ebx
  *p++ = 0xBB;                                   // mov ebx, passes
  put32(p, passes);
  uint8_t* top = p;
  for (int i = 0; i < calls_per_pass; ++i) {
    if (pointer) {
      *p++ = 0xFF;                               // call [pointer]
      *p++ = 0x15;
      put32(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
    } else {
      *p++ = 0xE8;                               // call rel32
      put32(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target) - reinterpret_cast<uintptr_t>(p + 4)));
    }
  }
  *p++ = 0x4B;                                   // dec ebx
  *p++ = 0x75;                                   // jnz top
  *p = static_cast<uint8_t>(top - (p + 1));
  ++p;
  *p++ = 0x5B;                                   // pop ebx
  *p++ = 0xC3;                                   // ret
  return reinterpret_cast<loop_fn>(code);
}

// ns per call, the best of several runs.
double time_calls(loop_fn loop, uint32_t passes) {
  double best = 1e300;
  for (int run = 0; run < 7; ++run) {
    const double start = now_ns();
    loop();
    const double elapsed = now_ns() - start;
    if (elapsed < best) best = elapsed;
  }
  return best / (static_cast<double>(passes) * calls_per_pass);
}

// The module's stub section as loaded, before any stub is bound, and where
// its stubs begin in it.
struct unbound_section {
  std::vector<uint8_t> bytes;
  std::vector<size_t> stub_offsets;
};

unbound_section copy_unbound(HMODULE module) {
  const section_info section = stub_section(module);
  unbound_section out;
  out.bytes.assign(section.address, section.address + section.virtual_size);
  for (unsigned char* s : all_stubs(module)) out.stub_offsets.push_back(static_cast<size_t>(s - section.address));
  return out;
}

// Copies of the unbound section back to back in one allocation: each stub
// keeps its place, its 16-byte alignment and its neighbours, and calls the
// module's binder.
std::vector<uint8_t*> stub_block(const unbound_section& section, int copies) {
  const size_t stride = (section.bytes.size() + 15) & ~size_t{15};
  uint8_t* block = executable(stride * static_cast<size_t>(copies));
  std::vector<uint8_t*> out;
  for (int c = 0; c < copies; ++c) {
    uint8_t* copy = block + stride * static_cast<size_t>(c);
    memcpy(copy, section.bytes.data(), section.bytes.size());
    for (size_t at : section.stub_offsets) out.push_back(copy + at);
  }
  return out;
}

using entry_fn = uint32_t (*)();  // the quick stand-in's entries answer 0 and take nothing off the stack

// ---- waiting behind a held claim or lock ----------------------------------

constexpr int most_waiters = 16;
constexpr DWORD hold_ms = 2000;

using rewrite_fn = void (*)(uint8_t*, const void*);
using claim_fn = volatile LONG* (*)(const uint8_t*);
using acquire_fn = uint32_t (*)();

enum class way { module_claim, module_lock, sleep0_exchange, sleep0_clock_exchange, event_floor };

struct run_state {
  way how;
  int waiters;
  rewrite_fn rewrite;
  uint8_t* stub;
  const void* target;
  volatile LONG* claim;  // the module's claim of stub or its bind_lock, or the bench's own word
  HANDLE event;          // the floor's
  acquire_fn acquire;    // module_lock: acquire_bind_lock
  volatile LONG ready;
  double through_ns[most_waiters];
};

// The binding lock's wait before: an exchange, then Sleep(0) and a read of
// the clock between tries (the limit is never reached here).
void sleep0_clock_wait(volatile LONG* word) {
  SYSTEMTIME t;
  GetSystemTime(&t);
  while (InterlockedExchange(word, 1) == 1) {
    Sleep(0);
    GetSystemTime(&t);
  }
}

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
    case way::module_lock:
      s.acquire();
      __atomic_store_n(s.claim, 0, __ATOMIC_RELEASE);
      break;
    case way::sleep0_clock_exchange:
      sleep0_clock_wait(s.claim);
      __atomic_store_n(s.claim, 0, __ATOMIC_RELEASE);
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
  waiter_arg args[most_waiters];
  HANDLE threads[most_waiters];
  for (int i = 0; i < s.waiters; ++i) {
    args[i] = {&s, i};
    threads[i] = CreateThread(nullptr, 0, wait_and_go, &args[i], 0, nullptr);
  }
  while (s.ready < s.waiters) Sleep(1);
  Sleep(50);  // every waiter inside its wait
  const double cpu0 = cpu_seconds(), wall0 = now_ns();
  Sleep(hold_ms);
  const double cpu1 = cpu_seconds(), wall1 = now_ns();
  const double released = now_ns();
  __atomic_store_n(s.claim, 0, __ATOMIC_RELEASE);
  if (s.event) SetEvent(s.event);
  WaitForMultipleObjects(s.waiters, threads, TRUE, INFINITE);
  for (int i = 0; i < s.waiters; ++i) CloseHandle(threads[i]);
  const double last = *std::max_element(s.through_ns, s.through_ns + s.waiters);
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
  const char* entry_name = "_qXgprogchain";
  uint8_t* stub = find_stub(module, entry_name);
  const unbound_section section = copy_unbound(module);
  reinterpret_cast<uint32_t (*)(void*)>(stub)(nullptr);  // binds, and discovers the run-time
  HMODULE rts = GetModuleHandleA("ZUMRILS");
  const void* entry = reinterpret_cast<const void*>(GetProcAddress(rts, entry_name));
  if (!rts || !entry || stub[0] != 0xE9) {
    printf("the stub did not bind\n");
    return 1;
  }

  static const void* pointer = entry;
  uint8_t* thunk = executable(16);
  thunk[0] = 0xFF;                               // jmp [pointer]
  thunk[1] = 0x25;
  const uint32_t pointer_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&pointer));
  memcpy(thunk + 2, &pointer_address, 4);

  const uint32_t passes = 2000000;
  const double direct = time_calls(make_loop(entry, nullptr, passes), passes);
  const double through_pointer = time_calls(make_loop(nullptr, &pointer, passes), passes);
  const double through_thunk = time_calls(make_loop(thunk, nullptr, passes), passes);
  const double through_stub = time_calls(make_loop(stub, nullptr, passes), passes);
  printf("call of %s in a stand-in that returns at once, ns per call (best of 7 runs of %u calls):\n",
         entry_name, passes * calls_per_pass);
  printf("  direct call              %7.2f   1.00\n", direct);
  printf("  through a function ptr   %7.2f   %.2f\n", through_pointer, through_pointer / direct);
  printf("  through a jmp [slot]     %7.2f   %.2f\n", through_thunk, through_thunk / direct);
  printf("  through the bound stub   %7.2f   %.2f\n", through_stub, through_stub / direct);

  // Binding once the run-time is known: each round binds a fresh block of
  // stub sections by the first call of every stub, and makes the same
  // look-ups and calls directly.
  const int copies = 200, rounds = 7;
  std::vector<double> bind, lookup;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<uint8_t*> block = stub_block(section, copies);
    std::vector<const char*> names;
    for (uint8_t* s : block) names.push_back(reinterpret_cast<const char*>(s + 6));
    double start = now_ns();
    for (const char* name : names) reinterpret_cast<entry_fn>(GetProcAddress(rts, name))();
    lookup.push_back((now_ns() - start) / static_cast<double>(names.size()));
    start = now_ns();
    for (uint8_t* s : block) reinterpret_cast<entry_fn>(s)();
    bind.push_back((now_ns() - start) / static_cast<double>(block.size()));
    for (uint8_t* s : block)
      if (s[0] != 0xE9) {
        printf("a stub of the block did not bind\n");
        return 1;
      }
  }
  std::sort(bind.begin(), bind.end());
  std::sort(lookup.begin(), lookup.end());
  const double bind_median = bind[rounds / 2], lookup_median = lookup[rounds / 2];
  printf("\nbinding a stub by its first call once the run-time is known, ns per stub (median of %d rounds,\n", rounds);
  printf("each the mean over %d copies of the module's %d-stub section back to back in one allocation):\n",
         copies, static_cast<int>(section.stub_offsets.size()));
  printf("  first call through the unbound stub      %8.1f\n", bind_median);
  printf("  GetProcAddress and a call through it     %8.1f\n", lookup_median);
  printf("  ratio                                    %8.2f\n", bind_median / lookup_median);
  const auto rewrite = reinterpret_cast<rewrite_fn>(symbol_address(module, "rewrite_stub"));
  const auto claim_of = reinterpret_cast<claim_fn>(symbol_address(module, "stub_claim"));
  uint8_t* claimed = find_stub(module, "_qXgprogcheckexit");
  const void* target = symbol_address(module, "null_entry");
  if (!rewrite || !claim_of || !claimed || !target) {
    printf("the module's rewrite, claim or stub cannot be found\n");
    return 1;
  }
  static volatile LONG own_word = 0;
  HANDLE floor_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  run_state module_wait = {way::module_claim, 16, rewrite, claimed, target, claim_of(claimed), nullptr, nullptr, 0, {}};
  run_state sleep0_wait = {way::sleep0_exchange, 16, nullptr, nullptr, nullptr, &own_word, nullptr, nullptr, 0, {}};
  run_state floor_wait = {way::event_floor, 16, nullptr, nullptr, nullptr, &own_word, floor_event, nullptr, 0, {}};
  const figures m = run(module_wait), z = run(sleep0_wait), f = run(floor_wait);
  printf("\n%d threads waiting behind a rewrite claim held for %.1f s by a thread that sleeps:\n", module_wait.waiters,
         hold_ms / 1000.0);
  printf("                                            CPU while held   release to all through\n");
  printf("  the module's claim (pause x100, Sleep(1))   %6.2f cores   %8.2f ms\n", m.cores, m.through_ms);
  printf("  exchange and Sleep(0) (the claim before)    %6.2f cores   %8.2f ms\n", z.cores, z.through_ms);
  printf("  blocked on an event (the floor)             %6.2f cores   %8.2f ms\n", f.cores, f.through_ms);

  const auto acquire = reinterpret_cast<acquire_fn>(symbol_address(module, "acquire_bind_lock"));
  auto* lock = static_cast<volatile LONG*>(symbol_address(module, "bind_lock"));
  if (!acquire || !lock) {
    printf("the module's binding lock cannot be found\n");
    return 1;
  }
  run_state lock_wait = {way::module_lock, 8, nullptr, nullptr, nullptr, lock, nullptr, acquire, 0, {}};
  run_state clock_wait = {way::sleep0_clock_exchange, 8, nullptr, nullptr, nullptr, &own_word, nullptr, nullptr, 0, {}};
  run_state lock_floor = {way::event_floor, 8, nullptr, nullptr, nullptr, &own_word, floor_event, nullptr, 0, {}};
  const figures ml = run(lock_wait), zl = run(clock_wait), fl = run(lock_floor);
  printf("\n%d threads waiting for bind_lock, held for %.1f s by a thread that sleeps (a stalled discovery):\n",
         lock_wait.waiters, hold_ms / 1000.0);
  printf("                                              CPU while held   release to all through\n");
  printf("  acquire_bind_lock (pause x100, Sleep(1))      %6.2f cores   %8.2f ms\n", ml.cores, ml.through_ms);
  printf("  exchange, Sleep(0), clock (the lock before)   %6.2f cores   %8.2f ms\n", zl.cores, zl.through_ms);
  printf("  blocked on an event (the floor)               %6.2f cores   %8.2f ms\n", fl.cores, fl.through_ms);
  return 0;
}
