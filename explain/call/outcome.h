// braxilon-explain --call: what the call did, judged from the child's
// record and its exit code. A pure function, so that every outcome can be
// tested from a made-up record.
#pragma once
#include <cstdint>
#include "explain/observe/child.h"

enum class call_result : uint8_t {
  ok,             // returned with status 4, and the child ended with 0
  crashed,        // the call crashed the child
  box,            // a binding failed: the box, and exit code -1
  timed_out,      // no return within the time limit
  ended_early,    // the child ended before BRAXILON returned
  other_status,   // returned with a status other than 4
  exit_after,     // returned with status 4, but the child then ended with another code
};

struct call_outcome {
  call_result result;
  int exit_code;       // 0 ok, 1 otherwise
  int32_t status;      // the block's status after the call
};

inline constexpr uint32_t call_timeout_ms = 60000;

// The request block's status field, in native order.
int32_t status_of(const uint8_t* block);
call_outcome judge_call(const call_part& c, const child_fault& f, bool timed_out, int32_t child_exit);
