// The watchpoint machinery of the tests (watchpoints.h).
#include "support/watchpoints.h"
#include <gtest/gtest.h>
#include <cstring>

trap_record traps;

namespace {

LONG CALLBACK on_trap(EXCEPTION_POINTERS* e) {
  if (e->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP || GetCurrentThreadId() != traps.thread_id)
    return EXCEPTION_CONTINUE_SEARCH;
  const DWORD dr6 = e->ContextRecord->Dr6;
  const int n = traps.count;
  if (n < 8) {
    traps.fired[n] = dr6 & 1 ? 0 : dr6 & 2 ? 1 : dr6 & 4 ? 2 : dr6 & 8 ? 3 : -1;
    if (traps.stub) memcpy(traps.seen[n].b, traps.stub, 6);
    if (traps.word) traps.word_seen[n] = *traps.word;
  }
  traps.count = n + 1;
  e->ContextRecord->Dr6 = 0;
  if (n == 0 && traps.held) {
    SetEvent(traps.held);
    WaitForSingleObject(traps.go, watch_wait_ms);
  }
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void watch_traps() {
  static void* handler = AddVectoredExceptionHandler(1, on_trap);
  EXPECT_NE(handler, nullptr);
}

HANDLE start_watched(LPTHREAD_START_ROUTINE fn, void* arg, const std::vector<watch>& watches) {
  watch_traps();
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, fn, arg, CREATE_SUSPENDED, &id);
  if (!thread) {
    ADD_FAILURE() << "CreateThread: " << GetLastError();
    return nullptr;
  }
  CONTEXT want = {};
  want.ContextFlags = CONTEXT_DEBUG_REGISTERS;
  DWORD* const address[4] = {&want.Dr0, &want.Dr1, &want.Dr2, &want.Dr3};
  DWORD mask = 0;
  for (size_t i = 0; i < watches.size() && i < 4; ++i) {
    const watch& w = watches[i];
    const DWORD length_bits = w.length == 4 ? 3 : w.length == 2 ? 1 : 0;
    *address[i] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(w.address));
    want.Dr7 |= 1u << (2 * i)                        // local enable
                | (w.reads ? 3u : 1u) << (16 + 4 * i)  // on writes, or on reads and writes
                | length_bits << (18 + 4 * i);       // one, two or four bytes
    mask |= 3u << (2 * i) | 0xFu << (16 + 4 * i);
  }
  CONTEXT got = {};
  got.ContextFlags = CONTEXT_DEBUG_REGISTERS;
  const bool set = SetThreadContext(thread, &want) && GetThreadContext(thread, &got);
  const DWORD* const read_back[4] = {&got.Dr0, &got.Dr1, &got.Dr2, &got.Dr3};
  bool same = set && (got.Dr7 & mask) == want.Dr7;
  for (size_t i = 0; same && i < watches.size(); ++i) same = *read_back[i] == *address[i];
  if (!same) {
    ADD_FAILURE() << "the debug registers do not read back: set " << set << ", Dr7 " << std::hex << got.Dr7
                  << " (want " << want.Dr7 << "), Dr0 " << got.Dr0 << " (want " << want.Dr0 << ")";
    TerminateThread(thread, 1);
    CloseHandle(thread);
    return nullptr;
  }
  traps.thread_id = id;
  ResumeThread(thread);
  return thread;
}
