// Prints what a run-time call costs through a bound binding stub, next to a
// direct call, a call through a function pointer and a `jmp [slot]` thunk to
// the same entry of a stand-in that returns at once; and what binding one
// stub costs once the run-time library is known, next to one GetProcAddress.
// A benchmark: it prints figures and judges nothing.
#include <windows.h>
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
  uint32_t slot_address;
  memcpy(&slot_address, find_stub(module, "_qXgtypecheck") + 2, 4);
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

  // Binding once the run-time is known: stubs made like the module's, each
  // bound by its first call.
  const int stubs = 2000;
  std::vector<uint8_t*> fresh;
  for (int i = 0; i < stubs; ++i)
    fresh.push_back(make_test_stub(reinterpret_cast<const void*>(static_cast<uintptr_t>(slot_address)), entry_name));
  double start = now_ns();
  for (uint8_t* s : fresh) reinterpret_cast<uint32_t (*)(void*)>(s)(nullptr);
  const double bind = (now_ns() - start) / stubs;
  start = now_ns();
  volatile FARPROC sink = nullptr;
  for (int i = 0; i < stubs; ++i) sink = GetProcAddress(rts, entry_name);
  (void)sink;
  const double lookup = (now_ns() - start) / stubs;
  printf("\nbinding one stub once the run-time is known (first call included), mean of %d:\n", stubs);
  printf("  bind                     %9.1f ns\n", bind);
  printf("  one GetProcAddress       %9.1f ns   (bind / look-up %.2f)\n", lookup, bind / lookup);
  return 0;
}
