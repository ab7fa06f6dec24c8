// The binding lock of the loaded module: acquire_bind_lock against a
// scripted UTC clock (midnight, month ends, a clock set back or forward),
// the wait's spin before its sleeps, once with a real ten-second wait while
// another binder holds the lock; and the object-support library's load,
// which takes the lock only to choose the file name.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include "support/harness.h"
#include "support/recorders.h"
#include "support/watchpoints.h"

namespace {

using acquire_fn = uint32_t (*)();

// Set per case: the lock word and at which Sleep it is let go (0: never).
volatile LONG* lock_word = nullptr;
int release_at_sleep = 0;
void release_on_sleep(int count) {
  if (count == release_at_sleep) *lock_word = 0;
}

// A held lock is waited for with a spin of `pause`s first, which never
// ends here: the holder lets go at a Sleep. Then each pass is Sleep(1), a
// read of the clock and an exchange.
struct lock_row {
  const char* name;
  bool held;                        // the lock is held when the wait starts
  std::vector<SYSTEMTIME> clock;    // what each read of the clock gives
  int release_at;                   // the Sleep after which the holder lets go
  uint32_t result;
  int sleeps;                       // Sleep(1) calls made
  int clock_reads;
};
void PrintTo(const lock_row& r, std::ostream* os) { *os << r.name; }

class BindLock : public testing::TestWithParam<lock_row> {
 protected:
  // The module binds its de-initialisation at process exit: let it.
  void TearDown() override {
    on_sleep(nullptr);
    script_clock({});
    if (lock_word) *lock_word = 0;
  }
};

TEST_P(BindLock, TakesOrGivesUp) {
  const lock_row& r = GetParam();
  module_under_test m = load_module();
  install_recorders(m);
  lock_word = &m.var<LONG>("bind_lock");
  *lock_word = r.held ? 1 : 0;
  release_at_sleep = r.release_at;
  on_sleep(release_on_sleep);
  script_clock(r.clock);
  EXPECT_EQ(reinterpret_cast<acquire_fn>(m.symbol("acquire_bind_lock"))(), r.result);
  const import_log log = recorded();
  EXPECT_EQ(log.sleeps, r.sleeps);
  EXPECT_EQ(log.sleep_lengths, std::vector<DWORD>(r.sleeps, 1)) << "Sleep(1) each time";
  EXPECT_EQ(log.clock_reads, r.clock_reads);
  // Taken: the word is 1. Given up: no last exchange, so a release that came
  // with the final check stays visible.
  EXPECT_EQ(*lock_word, r.result ? 1 : (r.release_at ? 0 : 1));
}

const lock_row lock_rows[] = {
    {"FreeLockAtFirstExchange", false, {utc(5, 12, 0, 0)}, 0, 1, 0, 1},
    {"TakenAfterRelease", true, {utc(5, 12, 0, 0), utc(5, 12, 0, 2), utc(5, 12, 0, 4), utc(5, 12, 0, 5)}, 3, 1, 3, 4},
    {"GivesUpPastTenSeconds",
     true,
     {utc(5, 12, 0, 0), utc(5, 12, 0, 5), utc(5, 12, 0, 10), utc(5, 12, 0, 11)},
     0, 0, 3, 4},
    {"TenSecondsIsNotYetTooLong",
     true,
     {utc(5, 12, 0, 0), utc(5, 12, 0, 10), utc(5, 12, 0, 10)},
     2, 1, 2, 3},
    {"NoExchangeAfterGivingUp", true, {utc(5, 12, 0, 0), utc(5, 12, 0, 11)}, 1, 0, 1, 2},
    {"PastMidnight",
     true,
     {utc(5, 23, 59, 55), utc(6, 0, 0, 1), utc(6, 0, 0, 3)},
     2, 1, 2, 3},
    {"PastMonthEnd",
     true,
     {utc(31, 23, 59, 58), utc(1, 0, 0, 2), utc(1, 0, 0, 6)},
     2, 1, 2, 3},
    {"ClockSetBack", true, {utc(5, 12, 0, 0), utc(5, 11, 59, 59)}, 0, 0, 1, 2},
    {"ClockSetForward", true, {utc(5, 12, 0, 0), utc(5, 12, 30, 0)}, 0, 0, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, BindLock, testing::ValuesIn(lock_rows),
                         [](const auto& info) { return std::string(info.param.name); });

using entry1 = uint32_t (*)(uint32_t);

// A holder that lets go within the wait's spin costs the waiter no sleep:
// stopped right after its first exchange (a watchpoint on the lock word),
// the waiter finds the lock let go when it goes on, and takes it without
// Sleep and with the one read of the clock that starts the wait.
DWORD WINAPI acquire_on_thread(void* acquire) {
  return reinterpret_cast<acquire_fn>(acquire)();
}

TEST(BindLockWait, ReleasedDuringTheSpinIsTakenWithoutASleep) {
  module_under_test m = load_module();
  install_recorders(m);
  volatile LONG& lock = m.var<LONG>("bind_lock");
  lock = 1;
  traps = trap_record{};
  traps.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  traps.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE waiter = start_watched(acquire_on_thread, m.symbol("acquire_bind_lock"),
                                {{const_cast<const LONG*>(&lock), 4, true}});
  ASSERT_NE(waiter, nullptr);
  ASSERT_EQ(WaitForSingleObject(traps.held, watch_wait_ms), WAIT_OBJECT_0) << "the waiter never touched the lock";
  lock = 0;
  SetEvent(traps.go);
  ASSERT_EQ(WaitForSingleObject(waiter, watch_wait_ms), WAIT_OBJECT_0);
  DWORD taken = 0;
  GetExitCodeThread(waiter, &taken);
  CloseHandle(waiter);
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(lock, 1);
  const import_log log = recorded();
  EXPECT_EQ(log.sleeps, 0) << "slept before its spin was over";
  EXPECT_EQ(log.clock_reads, 1);
}

// The first binder holds the lock through discovery while the library's
// attach sleeps 13 s; a second thread, which holds no loader lock, gives up
// after 10 to 11 s of the real clock and its stub does nothing from then on.
TEST(BindLockWait, WaiterGivesUpAfterTenSeconds) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  j->control.attach_sleep_ms = 13000;
  use_runtime({"v51s"});
  module_under_test m = load_module();
  uint8_t* first_stub = m.stub("qX_ld_dynlnk_lib_check");
  uint8_t* second_stub = m.stub("qX_ld_load_ldnames");
  // Resolved before the attach: reading the symbol file asks for the
  // program's file name, which waits for the loader lock that the attach holds.
  volatile LONG& lock = m.var<LONG>("bind_lock");
  volatile LONG& loader_calls = m.var<LONG>("discovery_loader_calls");
  const void* const null_entry = m.symbol("null_entry");
  std::atomic<bool> second_running{false}, go_second{false};
  double waited = 0;
  // Both threads run before the loader lock is taken by the attach: a
  // thread created but not yet started would wait for the lock to start.
  std::thread second([&] {
    second_running = true;
    while (!go_second.load()) Sleep(1);
    const auto start = std::chrono::steady_clock::now();
    reinterpret_cast<entry1>(second_stub)(0);
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  while (!second_running.load()) Sleep(1);
  std::thread first([&] { reinterpret_cast<entry1>(first_stub)(0); });
  // The attach is recorded as it begins, inside discovery under the lock, and
  // the record stays: a wait for it cannot miss its moment, as a wait for the
  // lock word could once the holder let go.
  const DWORD wait_start = GetTickCount();
  while (journal_attaches(j, "ZUMRILS") == 0 && GetTickCount() - wait_start < 30000) Sleep(1);
  const bool attach_seen = journal_attaches(j, "ZUMRILS") > 0;
  const LONG held_at_attach = lock;
  const LONG loader_call_at_attach = loader_calls;
  go_second = true;
  second.join();
  first.join();
  ASSERT_TRUE(attach_seen) << "the first binder's discovery never loaded the library";
  EXPECT_EQ(held_at_attach, 1) << "the first binder holds the lock while the library attaches";
  // Discovery is inside LoadLibraryA, but the waiter holds no loader lock:
  // the limit stands.
  EXPECT_EQ(loader_call_at_attach & 1, 1) << "discovery's LoadLibraryA not marked";
  EXPECT_GE(waited, 9.9);
  EXPECT_LT(waited, 12.9) << "gave up before the holder let go";
  EXPECT_EQ(m.target_of("qX_ld_load_ldnames"), null_entry);
  EXPECT_TRUE(journal_calls(j, "ZUMRILS", "qX_ld_load_ldnames").empty());
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_lib_check").size(), 1u);
}

// The module with its imports recorded, once a first call has found and
// bound the main library of the first stand-in folder.
module_under_test bound_module(const std::vector<const char*>& runtime) {
  use_runtime(runtime);
  module_under_test m = load_module();
  install_recorders(m);
  reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);
  EXPECT_NE(m.var<HMODULE>("rts_handle"), nullptr) << "the main library did not bind";
  return m;
}

// The object-support library's load waits for the lock without a limit: it
// never reads the clock, here scripted 30 s on at every read, and takes the
// lock at its first exchange after the holder lets go, 200 Sleeps later.
TEST(BindLockWait, ObjectSupportLoadWaitsWithoutLimit) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  module_under_test m = bound_module({"v51s", "wexos"});
  uint8_t* stub = make_test_stub(m.symbol("binder_slot"), "WEXprobe");
  ASSERT_NE(stub, nullptr);

  lock_word = &m.var<LONG>("bind_lock");
  *lock_word = 1;
  release_at_sleep = 200;
  on_sleep(release_on_sleep);
  script_clock({utc(5, 12, 0, 0), utc(5, 12, 0, 30)});
  clear_recorded();
  reinterpret_cast<entry1>(stub)(0);
  on_sleep(nullptr);
  script_clock({});

  const import_log log = recorded();
  EXPECT_EQ(log.clock_reads, 0);
  EXPECT_EQ(log.sleeps, 200);
  EXPECT_EQ(log.sleep_lengths, std::vector<DWORD>(200, 1));
  EXPECT_EQ(*lock_word, 0) << "released after the load";
  EXPECT_EQ(m.var<HMODULE>("oo_handle"), GetModuleHandleA("WEXOS"));
  EXPECT_EQ(module_under_test::stub_target(stub), standin_export("WEXOS", "WEXprobe"));
  EXPECT_EQ(journal_calls(j, "WEXOS", "WEXprobe").size(), 1u);
}

// Two loads of the object-support library race: L, the first, is held in
// LoadLibraryA, after the lock was let go, while the main thread loads the
// library and publishes its handle. L's load then gives back the reference
// it took, and the handle published first stands.
struct racing_load {
  DWORD l_id = 0;
  HANDLE at_load = nullptr, go = nullptr;
} race;

void l_waits_in_load(const char* name) {
  if (GetCurrentThreadId() != race.l_id || !strstr(name, "WEXOS")) return;
  SetEvent(race.at_load);
  WaitForSingleObject(race.go, 10000);
}

DWORD WINAPI call_entry(void* stub) { return reinterpret_cast<entry1>(stub)(0); }

TEST(ObjectSupportLoad, ALoadThatLosesGivesItsReferenceBack) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  module_under_test m = bound_module({"missing_s", "wexos_init"});
  race.at_load = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  race.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  on_load(l_waits_in_load);
  clear_recorded();
  HANDLE l = CreateThread(nullptr, 0, call_entry, m.stub("qX_ld_load_ldnames_unlock"), 0, &race.l_id);
  ASSERT_EQ(WaitForSingleObject(race.at_load, 10000), WAIT_OBJECT_0) << "L never loaded";
  EXPECT_EQ(m.var<LONG>("bind_lock"), 0) << "L holds bind_lock across its load";
  EXPECT_EQ(call_entry(m.stub("qX_ld_dynlnk_lib_init")), JOURNAL_DEFAULT_ENTRY_RESULT);
  HMODULE wexos = GetModuleHandleA("WEXOS");
  ASSERT_NE(wexos, nullptr);
  EXPECT_EQ(m.var<HMODULE>("oo_handle"), wexos);
  SetEvent(race.go);
  ASSERT_EQ(WaitForSingleObject(l, 10000), WAIT_OBJECT_0);
  DWORD answer = 0;
  GetExitCodeThread(l, &answer);
  CloseHandle(l);
  on_load(nullptr);
  EXPECT_EQ(answer, JOURNAL_DEFAULT_ENTRY_RESULT);
  const import_log log = recorded();
  EXPECT_EQ(log.load_library.size(), 2u) << "both loaded";
  EXPECT_EQ(log.free_library, std::vector<HMODULE>{wexos}) << "the loser's reference given back";
  EXPECT_EQ(m.var<HMODULE>("oo_handle"), wexos);
  EXPECT_EQ(GetModuleHandleA("WEXOS"), wexos) << "still loaded: the winner's reference stays";
  EXPECT_EQ(journal_calls(j, "WEXOS", "qX_ld_load_ldnames_unlock").size(), 1u);
  EXPECT_EQ(journal_calls(j, "WEXOS", "qX_ld_dynlnk_lib_init").size(), 1u);
}

}  // namespace
