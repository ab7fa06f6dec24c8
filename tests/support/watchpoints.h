// Hardware watchpoints in one thread's own debug registers: a thread started
// with them stops after each watched store (or read) in a vectored handler,
// which notes what it saw there; at its first stop it can be held until the
// test lets it go, so a test can look at the module in the middle of a
// rewrite or a report, run other threads meanwhile, or end the held thread.
#pragma once
#include <windows.h>
#include <cstdint>
#include <vector>

inline constexpr DWORD watch_wait_ms = 10000;  // a held thread goes on by then

// One watched address: `length` bytes (1, 2 or 4, the address aligned to it),
// stopping after every write, or after every read or write.
struct watch {
  const void* address;
  unsigned length = 2;
  bool reads = false;
};

// The first six bytes of a stub.
struct stub_bytes {
  uint8_t b[6];
};

// What the watched thread saw at its stops. Written by the vectored handler
// on that thread only.
struct trap_record {
  DWORD thread_id = 0;                 // the watched thread
  const uint8_t* stub = nullptr;       // the stub whose bytes are noted
  const volatile LONG* word = nullptr; // a word whose value is noted (null: none)
  HANDLE held = nullptr;               // when set, the first stop signals it ...
  HANDLE go = nullptr;                 // ... and waits for this before the thread goes on
  int count = 0;                       // stops so far
  int fired[8] = {};                   // the debug register that fired, from Dr6 (-1: none said)
  stub_bytes seen[8] = {};             // the stub's bytes at each stop
  LONG word_seen[8] = {};              // the word's value at each stop
};
extern trap_record traps;

// Installs the vectored handler that serves `traps` (once per process).
void watch_traps();

// Starts a thread running fn(arg) with the watches (at most four) in its own
// debug registers, noted in `traps` (whose other fields the caller sets
// first). Null, and a test failure, when the registers cannot be set or do
// not read back.
HANDLE start_watched(LPTHREAD_START_ROUTINE fn, void* arg, const std::vector<watch>& watches);
