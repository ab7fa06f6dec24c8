// The stub rewrite seen store by store: hardware write watchpoints in the
// rewriting thread's own debug registers stop it after each store, so a test
// can look at the stub's bytes there, run a second rewrite of the same stub
// while the first is half done, or end the rewriting thread there and see
// that the rest of the module, and the process's exit, go on.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include "support/harness.h"
#include "support/recorders.h"
#include "support/watchpoints.h"

namespace {

using rewrite_fn = void (*)(uint8_t*, const void*);
using target_fn = uint32_t (*)();

constexpr DWORD wait_ms = watch_wait_ms;  // every wait of these tests ends by then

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
// each of the addresses (at most four, each even); the stub's bytes are
// noted at each stop.
HANDLE start_watched_rewrite(rewrite_call* call, const std::vector<const uint8_t*>& addresses) {
  std::vector<watch> watches;
  for (const uint8_t* a : addresses) watches.push_back({a});
  traps.stub = call->stub;
  return start_watched(run_rewrite, call, watches);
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
  }
  module_under_test m{nullptr, ""};
  rewrite_fn rewrite = nullptr;
  uint8_t* stub = nullptr;
  static constexpr uint32_t x_result = 0x0000A11C, y_result = 0x0000B0B5;
  target_fn target_x = nullptr, target_y = nullptr;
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

// The claim is let go by a store after the third one: held at that store (a
// write watchpoint on the claim word), X's stub is already its whole jump.
TEST_F(Rewrite, ClaimIsReleasedOnlyOnceTheJumpIsWhole) {
  using claim_fn = volatile LONG* (*)(const uint8_t*);
  const auto claim_of = reinterpret_cast<claim_fn>(m.symbol("stub_claim"));
  ASSERT_NE(claim_of, nullptr);
  volatile LONG* claim = claim_of(stub);
  rewrite_call x = {rewrite, stub, reinterpret_cast<const void*>(target_x)};
  const stub_bytes final_jump = jump_bytes(stub, x.target);
  traps.stub = stub;
  traps.word = claim;
  HANDLE thread_x = start_watched(run_rewrite, &x, {{const_cast<const LONG*>(claim), 4}});
  ASSERT_NE(thread_x, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread_x, wait_ms), WAIT_OBJECT_0);
  CloseHandle(thread_x);
  EXPECT_EQ(traps.count, 2) << "the claim is written twice: taken, then let go";
  ASSERT_GE(traps.count, 2);
  EXPECT_EQ(traps.word_seen[0], 1) << "taken";
  EXPECT_EQ(hex(traps.seen[0].b, 2), "ff 15") << "taken before the first store";
  EXPECT_EQ(traps.word_seen[1], 0) << "let go";
  EXPECT_EQ(hex(traps.seen[1].b, 5), hex(final_jump.b, 5)) << "let go before the jump was whole";
  EXPECT_EQ(*claim, 0);
}

// A waiter behind a held claim spins a bounded while, then sleeps one
// millisecond at a time (an exchange with Sleep(0) between tries spins as
// hard as a bare loop); it takes the claim at its first look after the
// release, which comes here with its fifth Sleep.
volatile LONG* held_claim = nullptr;
void release_at_fifth_sleep(int count) {
  if (count == 5) *held_claim = 0;
}

TEST_F(Rewrite, WaiterBehindAHeldClaimSleepsAMillisecondAtATime) {
  using claim_fn = volatile LONG* (*)(const uint8_t*);
  install_recorders(m);
  held_claim = reinterpret_cast<claim_fn>(m.symbol("stub_claim"))(stub);
  *held_claim = 1;
  on_sleep(release_at_fifth_sleep);
  rewrite_call x = {rewrite, stub, reinterpret_cast<const void*>(target_x)};
  HANDLE waiter = CreateThread(nullptr, 0, run_rewrite, &x, 0, nullptr);
  ASSERT_NE(waiter, nullptr);
  const DWORD waited = WaitForSingleObject(waiter, wait_ms);
  *held_claim = 0;  // let a waiter that never slept go
  WaitForSingleObject(waiter, wait_ms);
  CloseHandle(waiter);
  on_sleep(nullptr);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the waiter never slept";
  const import_log log = recorded();
  EXPECT_EQ(log.sleeps, 5);
  EXPECT_EQ(log.sleep_lengths, std::vector<DWORD>(5, 1));
  EXPECT_EQ(hex(stub, 5), hex(jump_bytes(stub, x.target).b, 5));
  EXPECT_EQ(*held_claim, 0);
}

// A claim let go while the waiter still spins is taken without a sleep: the
// waiter, stopped right after its first exchange of the claim (a watchpoint
// on the claim word), finds it let go when it goes on.
TEST_F(Rewrite, AClaimLetGoDuringTheSpinIsTakenWithoutASleep) {
  using claim_fn = volatile LONG* (*)(const uint8_t*);
  install_recorders(m);
  volatile LONG* claim = reinterpret_cast<claim_fn>(m.symbol("stub_claim"))(stub);
  *claim = 1;
  traps.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  traps.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  rewrite_call x = {rewrite, stub, reinterpret_cast<const void*>(target_x)};
  HANDLE waiter = start_watched(run_rewrite, &x, {{const_cast<const LONG*>(claim), 4, true}});
  ASSERT_NE(waiter, nullptr);
  ASSERT_EQ(WaitForSingleObject(traps.held, wait_ms), WAIT_OBJECT_0) << "the waiter never touched the claim";
  *claim = 0;
  SetEvent(traps.go);
  ASSERT_EQ(WaitForSingleObject(waiter, wait_ms), WAIT_OBJECT_0);
  CloseHandle(waiter);
  EXPECT_EQ(recorded().sleeps, 0) << "slept before its spin was over";
  EXPECT_EQ(hex(stub, 5), hex(jump_bytes(stub, x.target).b, 5));
  EXPECT_EQ(*claim, 0);
}

// ---- threads that end inside a rewrite or a discovery ----------------------

// Where the child's thread X is held: the stub it calls (its first call, so
// it binds) and the watch that stops it; or, with lock_in_discovery, inside
// discovery's look-up of the version record, holding bind_lock; or, with
// lock_left_held, nowhere: the main thread binds the entry, and bind_lock is
// then left held as by a thread that ended while it chose the object-support
// library's file name. With later_library_calls, a host library loaded after
// the module calls that entry from its detach at the process's end, which
// comes before the module's own.
struct holder_row {
  const char* name;
  const char* entry;
  enum { claim_taken, first_store, second_store, lock_in_discovery, lock_left_held } at;
  bool deinit_arrives;  // the detach's qX_ld_dynlnk_lib_deinit(instance, 1) reaches the stand-in
  DWORD exit_ms;        // the process has ended this long after ExitProcess, at most
  const char* runtime = "v51s";
  const char* later_library_calls = nullptr;
  bool later_call_arrives = false;
};
void PrintTo(const holder_row& r, std::ostream* os) { *os << r.name; }

const holder_row holder_rows[] = {
    {"AnotherStubAfterItsFirstStore", "qX_ld_load_ldnames", holder_row::first_store, true, 3000},
    {"TheDetachsStubAfterItsClaim", "qX_ld_dynlnk_lib_deinit", holder_row::claim_taken, true, 3000},
    {"TheDetachsStubAfterItsFirstStore", "qX_ld_dynlnk_lib_deinit", holder_row::first_store, true, 3000},
    {"TheDetachsStubAfterItsSecondStore", "qX_ld_dynlnk_lib_deinit", holder_row::second_store, true, 3000},
    // The lock's holder has ended: the detach's stub binds to null_entry at once.
    {"BindLockInsideDiscovery", "qX_ld_dynlnk_lib_check", holder_row::lock_in_discovery, false, 1000},
    // The main library lacks the detach's entry, so its binding would choose
    // the object-support library's name under the lock (untimed), and load it:
    // it binds null_entry instead, and WEXOS, which could be loaded, is not.
    {"BindLockAtTheObjectSupportLoad", "qX_ld_dynlnk_lib_check", holder_row::lock_left_held, false, 1000,
     "nodeinit_s"},
    // The same ends seen first by a later library's detach: no 10 s wait for
    // the lock, no wait for ever for the claim, whose holder is gone.
    {"BindLockInsideDiscoveryThenALaterLibrary", "qX_ld_dynlnk_lib_check", holder_row::lock_in_discovery, false, 1000,
     "v51s", "_qXgprogunchain", false},
    {"TheClaimOfAStubALaterLibraryCalls", "_qXgprogunchain", holder_row::claim_taken, true, 3000, "v51s",
     "_qXgprogunchain", true},
};

DWORD WINAPI call_stub_thread(void* stub) {
  reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(stub)(0, 0);
  return 0;
}

// Holds X as the row says; signals nothing and returns false when it could
// not be held.
bool hold_thread(const module_under_test& m, const holder_row& r, HANDLE* thread) {
  uint8_t* stub = m.stub(r.entry);
  HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (r.at == holder_row::lock_left_held) {
    call_stub_thread(stub);
    m.var<LONG>("bind_lock") = 1;
    *thread = GetCurrentThread();
    return m.var<HMODULE>("rts_handle") != nullptr;
  }
  if (r.at == holder_row::lock_in_discovery) {
    block_lookup("qX_QXid", held, CreateEventA(nullptr, TRUE, FALSE, nullptr));
    *thread = CreateThread(nullptr, 0, call_stub_thread, stub, 0, nullptr);
  } else {
    using claim_fn = volatile LONG* (*)(const uint8_t*);
    const void* claim = const_cast<const LONG*>(reinterpret_cast<claim_fn>(m.symbol("stub_claim"))(stub));
    const watch at = r.at == holder_row::claim_taken ? watch{claim, 4} :
                     r.at == holder_row::first_store ? watch{stub} : watch{stub + 2};
    traps.stub = stub;
    traps.held = held;
    traps.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    *thread = start_watched(call_stub_thread, stub, {at});
  }
  return *thread && WaitForSingleObject(held, wait_ms) == WAIT_OBJECT_0;
}

uint8_t* later_library_stub = nullptr;
void later_library_detach(DWORD reason, void* reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved) call_stub_thread(later_library_stub);
}

// The child: X is held, then either ended while another thread binds
// _qXgprogunchain (exit 7 once that call returns, 9 if it never does), or the
// process exits with 7 while X is held. The moment of ExitProcess goes to the
// file named by BRAXILON_EXIT_MARK. Exit 8: X could not be held. The
// module's imports are recorded, its boxes written to BRAXILON_BOX_LOG.
TEST(DeadHolder, DISABLED_Child) {
  char scenario[64] = "", mark[MAX_PATH] = "";
  GetEnvironmentVariableA("BRAXILON_SCENARIO", scenario, sizeof scenario);
  GetEnvironmentVariableA("BRAXILON_EXIT_MARK", mark, sizeof mark);
  const bool end_x = strncmp(scenario, "killed:", 7) == 0;
  const char* row_name = end_x ? scenario + 7 : scenario;
  const holder_row* row = nullptr;
  for (const holder_row& r : holder_rows)
    if (strcmp(r.name, row_name) == 0) row = &r;
  if (!row) ExitProcess(10);
  journal_create();
  use_runtime({row->runtime, "wexos"});
  module_under_test m = load_module();
  install_recorders(m);
  HANDLE x = nullptr;
  if (!hold_thread(m, *row, &x)) ExitProcess(8);
  if (row->later_library_calls) {
    later_library_stub = m.stub(row->later_library_calls);
    set_host_hook(later_library_detach);
    load_host_hook();
  }
  if (end_x) {
    TerminateThread(x, 1);
    WaitForSingleObject(x, wait_ms);
    HANDLE other = CreateThread(nullptr, 0, call_stub_thread, m.stub("_qXgprogunchain"), 0, nullptr);
    if (WaitForSingleObject(other, 5000) != WAIT_OBJECT_0) TerminateProcess(GetCurrentProcess(), 9);
  }
  if (FILE* f = fopen(mark, "w")) {
    fprintf(f, "%lu\n", static_cast<unsigned long>(GetTickCount()));
    fclose(f);
  }
  ExitProcess(7);
}

struct child_outcome {
  int exit_code;
  DWORD exit_ms;  // from ExitProcess to the end of the process
  size_t deinits_at_exit, unchain_calls, boxes;
  int oo_attaches;
};

child_outcome run_dead_holder(const std::string& scenario) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string mark = std::string(temp) + "braxilon-exit-" + std::to_string(GetCurrentProcessId());
  const std::string boxes = mark + ".boxes";
  DeleteFileA(mark.c_str());
  DeleteFileA(boxes.c_str());
  SetEnvironmentVariableA("BRAXILON_EXIT_MARK", mark.c_str());
  SetEnvironmentVariableA("BRAXILON_BOX_LOG", boxes.c_str());
  const child_run run = run_child_with_journal("DeadHolder.DISABLED_Child", nullptr, "BRAXILON_SCENARIO",
                                               scenario.c_str(), 30000);
  const DWORD ended = GetTickCount();
  child_outcome out = {run.exit_code, ~0u, 0, 0, read_box_log(boxes).size(), 0};
  DeleteFileA(boxes.c_str());
  SetEnvironmentVariableA("BRAXILON_BOX_LOG", nullptr);
  if (FILE* f = fopen(mark.c_str(), "r")) {
    unsigned long at = 0;
    if (fscanf(f, "%lu", &at) == 1) out.exit_ms = ended - static_cast<DWORD>(at);
    fclose(f);
  }
  DeleteFileA(mark.c_str());
  if (run.log) {
    for (const journal_call* c : journal_calls(run.log, "ZUMRILS", "qX_ld_dynlnk_lib_deinit")) out.deinits_at_exit += c->args[1] == 1;
    out.unchain_calls = journal_calls(run.log, "ZUMRILS", "_qXgprogunchain").size();
    out.oo_attaches = journal_attaches(run.log, "WEXOS");
  }
  return out;
}

class DeadHolderAtExit : public testing::TestWithParam<holder_row> {};

// The process exits while X is held: it ends with its own code, soon, with
// no box and without loading the object-support library.
TEST_P(DeadHolderAtExit, ProcessEndsWithItsCode) {
  const holder_row& r = GetParam();
  const child_outcome out = run_dead_holder(r.name);
  ASSERT_EQ(out.exit_code, 7) << "8: X was not held; -2: the process did not end";
  EXPECT_LE(out.exit_ms, r.exit_ms) << "the exit took " << out.exit_ms << " ms";
  EXPECT_EQ(out.deinits_at_exit, r.deinit_arrives ? 1u : 0u);
  EXPECT_EQ(out.boxes, 0u) << "a stub bound to failure_entry at exit";
  EXPECT_EQ(out.oo_attaches, 0) << "the object-support library was loaded at exit";
  if (r.later_library_calls) {
    EXPECT_EQ(out.unchain_calls, r.later_call_arrives ? 1u : 0u) << "the later library's call";
  }
  printf("exit %lu ms after ExitProcess\n", static_cast<unsigned long>(out.exit_ms));
}

INSTANTIATE_TEST_SUITE_P(Rows, DeadHolderAtExit, testing::ValuesIn(holder_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// X, held after its first store into one stub, is ended: another thread
// binds another stub, and its call arrives.
TEST(DeadHolder, AnotherStubStillBinds) {
  const child_outcome out = run_dead_holder("killed:AnotherStubAfterItsFirstStore");
  EXPECT_EQ(out.exit_code, 7) << "9: the other stub's call never returned";
  EXPECT_EQ(out.unchain_calls, 1u);
}

}  // namespace
