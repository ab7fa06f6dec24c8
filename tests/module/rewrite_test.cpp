// The stub rewrite seen store by store: hardware write watchpoints in the
// rewriting thread's own debug registers stop it after each store, so a test
// can look at the stub's bytes there, or run a second rewrite of the same
// stub while the first is half done.
#include <gtest/gtest.h>
#include <cstring>
#include <iomanip>
#include <sstream>
#include "module/harness.h"

namespace {

using rewrite_fn = void (*)(uint8_t*, const void*);
using target_fn = uint32_t (*)();

constexpr DWORD wait_ms = 10000;  // every wait of these tests ends by then

// A binding target that returns `result`, which tells a call which target it
// reached. Each is made `offset` bytes into a region of its own, so that two
// of them lie at least 64 KiB apart: with different offsets their jumps
// differ in byte 1 and in bytes 2-4.
target_fn make_target(uint32_t result, unsigned offset) {
  auto* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 256, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  if (!code) return nullptr;
  code += offset;
  code[0] = 0xB8;                // mov eax, imm32
  memcpy(code + 1, &result, 4);  // imm32: the result
  code[5] = 0xC3;                // ret
  return reinterpret_cast<target_fn>(code);
}

// The first six bytes of a stub.
struct stub_bytes {
  uint8_t b[6];
};

stub_bytes bytes_of(const uint8_t* stub) {
  stub_bytes s;
  memcpy(s.b, stub, 6);
  return s;
}

std::string hex(const uint8_t* p, int n) {
  std::ostringstream out;
  for (int i = 0; i < n; ++i) out << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << +p[i];
  return out.str();
}

// The five bytes of the finished jump from stub to target.
stub_bytes jump_bytes(const uint8_t* stub, const void* target) {
  const uint32_t d = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target) - (reinterpret_cast<uintptr_t>(stub) + 5));
  stub_bytes s = {{0xE9, 0, 0, 0, 0, 0}};
  memcpy(s.b + 1, &d, 4);
  return s;
}

// What the watched thread saw at its traps. Written by the vectored handler
// on that thread only.
struct trap_record {
  DWORD thread_id = 0;      // the watched thread
  uint8_t* stub = nullptr;  // the stub it rewrites
  HANDLE held = nullptr;    // when set, the first trap signals it ...
  HANDLE go = nullptr;      // ... and waits for this before the thread goes on
  int count = 0;            // traps so far
  int fired[8] = {};        // the debug register that fired, from Dr6 (-1: none said)
  stub_bytes seen[8] = {};  // the stub's bytes at each trap
};
trap_record traps;

LONG CALLBACK on_trap(EXCEPTION_POINTERS* e) {
  if (e->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP || GetCurrentThreadId() != traps.thread_id)
    return EXCEPTION_CONTINUE_SEARCH;
  const DWORD dr6 = e->ContextRecord->Dr6;
  const int n = traps.count;
  if (n < 8) {
    traps.fired[n] = dr6 & 1 ? 0 : dr6 & 2 ? 1 : dr6 & 4 ? 2 : dr6 & 8 ? 3 : -1;
    traps.seen[n] = bytes_of(traps.stub);
  }
  traps.count = n + 1;
  e->ContextRecord->Dr6 = 0;
  if (n == 0 && traps.held) {
    SetEvent(traps.held);
    WaitForSingleObject(traps.go, wait_ms);
  }
  return EXCEPTION_CONTINUE_EXECUTION;
}

struct rewrite_call {
  rewrite_fn rewrite;
  uint8_t* stub;
  const void* target;
};

DWORD WINAPI run_rewrite(void* p) {
  const rewrite_call* c = static_cast<const rewrite_call*>(p);
  c->rewrite(c->stub, c->target);
  return 0;
}

// Starts a thread that runs the rewrite with a two-byte write watchpoint on
// each of the addresses (at most four, each even) in its own debug
// registers; the trap handler records on it. Null, and a test failure, when
// the registers cannot be set or do not read back.
HANDLE start_watched_rewrite(rewrite_call* call, const std::vector<const uint8_t*>& watches) {
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, run_rewrite, call, CREATE_SUSPENDED, &id);
  if (!thread) {
    ADD_FAILURE() << "CreateThread: " << GetLastError();
    return nullptr;
  }
  CONTEXT want = {};
  want.ContextFlags = CONTEXT_DEBUG_REGISTERS;
  DWORD* const address[4] = {&want.Dr0, &want.Dr1, &want.Dr2, &want.Dr3};
  DWORD mask = 0;
  for (size_t i = 0; i < watches.size() && i < 4; ++i) {
    *address[i] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(watches[i]));
    want.Dr7 |= 1u << (2 * i)            // local enable
                | 1u << (16 + 4 * i)     // break on writes
                | 1u << (18 + 4 * i);    // two bytes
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
  traps.stub = call->stub;
  ResumeThread(thread);
  return thread;
}

class Rewrite : public testing::Test {
 protected:
  void SetUp() override {
    traps = trap_record{};
    use_runtime({"v51s"});
    m = load_module();
    rewrite = reinterpret_cast<rewrite_fn>(m.symbol("rewrite_stub"));
    ASSERT_NE(rewrite, nullptr);
    stub = make_test_stub(m.symbol("binder_slot"), "watched_entry");
    ASSERT_NE(stub, nullptr);
    target_x = make_target(x_result, 0);
    target_y = make_target(y_result, 0x40);
    ASSERT_TRUE(target_x && target_y);
    handler = AddVectoredExceptionHandler(1, on_trap);
    ASSERT_NE(handler, nullptr);
  }
  void TearDown() override {
    if (handler) RemoveVectoredExceptionHandler(handler);
  }
  module_under_test m{nullptr, ""};
  rewrite_fn rewrite = nullptr;
  uint8_t* stub = nullptr;
  static constexpr uint32_t x_result = 0x0000A11C, y_result = 0x0000B0B5;
  target_fn target_x = nullptr, target_y = nullptr;
  void* handler = nullptr;
};

// Thread X is held right after its second store while thread Y rewrites the
// same stub to another target. Whatever order they finish in, the stub ends
// as one whole jump, never E9 d0 of one target before d1-d3 of the other.
TEST_F(Rewrite, ASecondRewriteOfTheStubNeverMixesWithAHeldOne) {
  traps.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  traps.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  rewrite_call x = {rewrite, stub, reinterpret_cast<const void*>(target_x)};
  rewrite_call y = {rewrite, stub, reinterpret_cast<const void*>(target_y)};
  const stub_bytes final_x = jump_bytes(stub, x.target), final_y = jump_bytes(stub, y.target);
  ASSERT_NE(final_x.b[1], final_y.b[1]) << "the two jumps must differ in byte 1 ...";
  ASSERT_NE(hex(final_x.b + 2, 3), hex(final_y.b + 2, 3)) << "... and in bytes 2-4";
  HANDLE thread_x = start_watched_rewrite(&x, {stub + 2});
  ASSERT_NE(thread_x, nullptr);
  ASSERT_EQ(WaitForSingleObject(traps.held, wait_ms), WAIT_OBJECT_0) << "no trap arrived";
  const stub_bytes at_hold = traps.seen[0];
  EXPECT_EQ(hex(at_hold.b, 5), "eb fe " + hex(final_x.b + 2, 3)) << "X is held after its second store";

  HANDLE thread_y = CreateThread(nullptr, 0, run_rewrite, &y, 0, nullptr);
  ASSERT_NE(thread_y, nullptr);
  const DWORD y_while_held = WaitForSingleObject(thread_y, 1000);
  SetEvent(traps.go);
  EXPECT_EQ(WaitForSingleObject(thread_x, wait_ms), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread_y, wait_ms), WAIT_OBJECT_0);
  EXPECT_EQ(traps.count, 1);

  const std::string now = hex(stub, 5);
  ASSERT_TRUE(now == hex(final_x.b, 5) || now == hex(final_y.b, 5))
      << "stub " << now << ": X's jump is " << hex(final_x.b, 5) << ", Y's " << hex(final_y.b, 5)
      << (y_while_held == WAIT_OBJECT_0 ? " (Y finished while X was held)" : "");
  const bool to_x = now == hex(final_x.b, 5);
  EXPECT_EQ(reinterpret_cast<target_fn>(stub)(), to_x ? x_result : y_result) << "the call reaches the jump's target";
  CloseHandle(thread_x);
  CloseHandle(thread_y);
}

// One rewrite, stopped after each of its stores (bytes 0-1 and bytes 2-3
// watched): EB FE first, then bytes 2-5, then E9 d0; and byte 0 is E9 only
// once the whole jump is there.
TEST_F(Rewrite, StoresComeInOrderAndE9OnlyCompletesTheJump) {
  const stub_bytes before = bytes_of(stub);
  ASSERT_EQ(hex(before.b, 2), "ff 15");
  rewrite_call x = {rewrite, stub, reinterpret_cast<const void*>(target_x)};
  const stub_bytes final_jump = jump_bytes(stub, x.target);
  HANDLE thread_x = start_watched_rewrite(&x, {stub, stub + 2});
  ASSERT_NE(thread_x, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread_x, wait_ms), WAIT_OBJECT_0);
  CloseHandle(thread_x);

  struct step {
    const char* after;
    int fired;          // the debug register that fired: 0 bytes 0-1, 1 bytes 2-3
    std::string bytes;  // bytes 0-4 of the stub at the trap
  };
  const step steps[] = {
      {"EB FE", 0, "eb fe " + hex(before.b + 2, 3)},
      {"bytes 2-5", 1, "eb fe " + hex(final_jump.b + 2, 3)},
      {"E9 d0", 0, hex(final_jump.b, 5)},
  };
  ASSERT_EQ(traps.count, 3) << "one trap per store";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hex(traps.seen[i].b, 5), steps[i].bytes) << "after the store of " << steps[i].after;
    EXPECT_EQ(traps.fired[i], steps[i].fired) << "after the store of " << steps[i].after;
    if (traps.seen[i].b[0] == 0xE9) {
      EXPECT_EQ(hex(traps.seen[i].b, 5), hex(final_jump.b, 5)) << "E9 before the jump is whole, trap " << i;
    }
  }
  EXPECT_EQ(reinterpret_cast<target_fn>(stub)(), x_result);
}

}  // namespace
