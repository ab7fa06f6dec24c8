// opdllini: the guard of the compiler's stack protection, seeded by each
// image itself. With -fstack-protector-strong every function that keeps an
// array or a local whose address it takes stores __stack_chk_guard in its
// frame on entry and calls __stack_chk_fail when the copy differs on
// return; libssp.a, linked into each image, defines both (the routine traps,
// so the process ends in an exception, not in the function's return).
// libssp's own seeding is a constructor that asks CryptGenRandom, which
// loads a provider library by the name the registry gives: the module's
// entry runs no constructors, and the tool loads no library it can help.
// So the module seeds the guard first thing at process attach and the tool
// among the C run-time's first initialisers, before any protected function
// runs (libssp's constructor then leaves a guard that is set), from what
// an instruction can read: the time-stamp counter, the process and thread
// ids and where the stack and the image lie; its lowest byte is 0, so a
// copy of a string that runs over the buffer cannot write the guard back.
// In a unit compiled without stack protection it does nothing.
#pragma once
#include <windows.h>
#include <cstdint>

#if defined(__SSP_STRONG__) || defined(__SSP_ALL__) || defined(__SSP__)
extern "C" uintptr_t __stack_chk_guard;  // 0 until seeded; written only by seed_stack_guard

// Run by a function that is itself unprotected (no_stack_protector), with
// no protected frame on the stack: those would find their copy changed.
__attribute__((always_inline, no_stack_protector)) inline void seed_stack_guard() {
  if (__stack_chk_guard) return;
  uintptr_t seed = static_cast<uintptr_t>(__builtin_ia32_rdtsc()) ^ static_cast<uintptr_t>(__builtin_ia32_rdtsc() >> 32);
  uintptr_t process, thread;  // the thread environment block's ids of both
  asm("movl %%fs:0x20, %0\n\tmovl %%fs:0x24, %1" : "=r"(process), "=r"(thread));
  seed ^= process << 8 ^ thread << 20;
  seed ^= reinterpret_cast<uintptr_t>(&seed) ^ reinterpret_cast<uintptr_t>(&__stack_chk_guard) >> 12;
  // A 32-bit mix (murmur3's finaliser), so that every bit depends on all of them.
  seed ^= seed >> 16, seed *= 0x85EBCA6Bu, seed ^= seed >> 13, seed *= 0xC2B2AE35u, seed ^= seed >> 16;
  __stack_chk_guard = (seed & ~uintptr_t{0xFF}) ? seed & ~uintptr_t{0xFF} : 0x5A3C9600u;
}
#else
inline void seed_stack_guard() {}
#endif
