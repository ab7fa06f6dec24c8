// The record a live host ticks into for the benchmark of --pid (a named
// mapping the benchmark makes): whether the host ran on while the tool read
// it, and whether a thread was started in it meanwhile.
#pragma once
#include <windows.h>
#include <cstdint>

struct live_ticks {
  volatile LONG count;             // ticks so far, one a millisecond or so
  volatile uint32_t longest_gap_us;  // the longest time between two ticks; the reader may set it to 0
  volatile LONG threads_started;   // threads of the process that attached to its libraries
};
