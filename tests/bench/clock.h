// The benchmarks' clock: QueryPerformanceCounter in nanoseconds.
#pragma once
#include <windows.h>

inline double now_ns() {
  // Fixed while the system runs, so one query serves later calls.
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  // Multiplied as double: ticks times 1e9 could overflow 64 bits. At 10 MHz, one tick gives 100
  // ns.
  return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}
