// Calls from a library's entry point, made by a real host library loaded
// after the module (tests/host): the module tells when the calling thread
// holds the loader lock, and when the process has begun to end (a later
// library's detach at the end comes before the module's own); and an entry
// that the object-support library serves binds there from an attach while
// another thread is inside that library's load, where it waited for ever
// before; and a first call from an attach while another thread's discovery
// waits for the attach's loader lock binds the null entry at once, not after
// the lock's 10 s. Every row runs in a process of its own.
#include <gtest/gtest.h>
#include <cstdio>
#include "support/harness.h"
#include "support/recorders.h"

namespace {

using answer_fn = uint32_t (*)();
using entry1 = uint32_t (*)(uint32_t);

// ---- loader_lock_held and process_end_seen --------------------------------

// Where the child asks, and what it must hear. A claim is planted first:
// the recovery that a first sight of the process's end runs lets it go and
// sets process_ending.
struct probe_row {
  const char* where;
  uint32_t held, ending;
  bool recovered;
};
void PrintTo(const probe_row& r, std::ostream* os) { *os << r.where; }

const probe_row probe_rows[] = {
    {"Outside", 0, 0, false},
    {"OnAnotherThreadDuringAnAttach", 0, 0, false},
    {"InAnAttach", 1, 0, false},
    {"InADetachAtFreeLibrary", 1, 0, false},
    {"InADetachAtTheProcesssEnd", 1, 1, true},
};

// The child's answers, resolved before any entry point runs: reading the
// symbol file inside one would be no wait, but it is no place for file I/O.
struct probe_child {
  const probe_row* row = nullptr;
  answer_fn held = nullptr, ending = nullptr;
  volatile uint8_t* process_ending = nullptr;
  volatile LONG* claim = nullptr;
  char result[MAX_PATH] = "";
  HANDLE ask = nullptr, asked = nullptr;
} probe;

void answer_here() {
  const uint32_t held = probe.held(), ending = probe.ending();
  if (FILE* f = fopen(probe.result, "w")) {
    fprintf(f, "%u %u %u %ld\n", held, ending, *probe.process_ending, static_cast<long>(*probe.claim));
    fclose(f);
  }
}

bool is(const char* where) { return strcmp(probe.row->where, where) == 0; }

DWORD WINAPI answer_when_asked(void* running) {
  SetEvent(running);
  WaitForSingleObject(probe.ask, 10000);
  answer_here();
  SetEvent(probe.asked);
  return 0;
}

void probe_hook(DWORD reason, void* reserved) {
  if (reason == DLL_PROCESS_ATTACH && is("InAnAttach")) answer_here();
  if (reason == DLL_PROCESS_ATTACH && is("OnAnotherThreadDuringAnAttach")) {
    SetEvent(probe.ask);
    WaitForSingleObject(probe.asked, 10000);
  }
  if (reason == DLL_PROCESS_DETACH && !reserved && is("InADetachAtFreeLibrary")) answer_here();
  if (reason == DLL_PROCESS_DETACH && reserved && is("InADetachAtTheProcesssEnd")) answer_here();
}

// The child: asks where its row says, then exits with 7.
TEST(LoaderLock, DISABLED_Child) {
  char where[64] = "";
  GetEnvironmentVariableA("BRAXILON_SCENARIO", where, sizeof where);
  GetEnvironmentVariableA("BRAXILON_RESULT", probe.result, sizeof probe.result);
  for (const probe_row& r : probe_rows)
    if (strcmp(r.where, where) == 0) probe.row = &r;
  if (!probe.row) ExitProcess(10);
  module_under_test m = load_module();
  probe.held = reinterpret_cast<answer_fn>(m.symbol("loader_lock_held"));
  probe.ending = reinterpret_cast<answer_fn>(m.symbol("process_end_seen"));
  probe.process_ending = &m.var<volatile uint8_t>("process_ending");
  probe.claim = &m.var<volatile LONG>("stub_claims");
  *probe.claim = 1;  // as a rewrite of the table's first stub would hold it
  probe.ask = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  probe.asked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // A thread cannot start while another holds the loader lock: it runs first.
  if (is("OnAnotherThreadDuringAnAttach")) {
    HANDLE running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CreateThread(nullptr, 0, answer_when_asked, running, 0, nullptr);
    WaitForSingleObject(running, 10000);
  }
  if (is("Outside")) answer_here();
  set_host_hook(probe_hook);
  HMODULE host = load_host_hook();
  if (is("InADetachAtFreeLibrary")) FreeLibrary(host);
  ExitProcess(7);
}

class LoaderLockProbe : public testing::TestWithParam<probe_row> {};

TEST_P(LoaderLockProbe, AnswersWhereTheThreadIs) {
  const probe_row& r = GetParam();
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string result = std::string(temp) + "braxilon-probe-" + std::to_string(GetCurrentProcessId());
  DeleteFileA(result.c_str());
  SetEnvironmentVariableA("BRAXILON_RESULT", result.c_str());
  EXPECT_EQ(run_child("LoaderLock.DISABLED_Child", "BRAXILON_SCENARIO", r.where, 30000), 7);
  unsigned held = 9, ending = 9, flag = 9;
  long claim = 9;
  FILE* f = fopen(result.c_str(), "r");
  ASSERT_NE(f, nullptr) << "the child never asked";
  EXPECT_EQ(fscanf(f, "%u %u %u %ld", &held, &ending, &flag, &claim), 4);
  fclose(f);
  DeleteFileA(result.c_str());
  EXPECT_EQ(held, r.held) << "loader_lock_held";
  EXPECT_EQ(ending, r.ending) << "process_end_seen";
  EXPECT_EQ(flag, r.recovered ? 1u : 0u) << "process_ending";
  EXPECT_EQ(claim, r.recovered ? 0 : 1) << "the planted claim";
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderLockProbe, testing::ValuesIn(probe_rows),
                         [](const auto& info) { return std::string(info.param.where); });

// ---- the object-support library's load, from an attach --------------------

// Thread L binds qX_ld_load_ldnames_unlock, which the main library lacks,
// and is stopped inside the object-support library's load. In
// "BlockedByTheLoaderLock" it is held at its look-up of WEXOS until the main
// thread is in the host library's attach, and then goes on into
// GetModuleHandleA, which waits for the loader lock that the attach holds;
// in "KilledInTheLoad" it is ended in LoadLibraryA. Then the main thread
// binds qX_ld_dynlnk_lib_init, which the main library lacks too: from the
// attach, or after L's end. Both entries bind to WEXOS.
struct oo_row {
  const char* name;
  bool kill_loader;
};
void PrintTo(const oo_row& r, std::ostream* os) { *os << r.name; }

const oo_row oo_rows[] = {
    {"BlockedByTheLoaderLock", false},
    {"KilledInTheLoad", true},
};

struct oo_child {
  DWORD loader_id = 0;
  HANDLE running = nullptr, go = nullptr, at_probe = nullptr, resume = nullptr, at_load = nullptr;
  entry1 unlock = nullptr, init = nullptr;
  uint32_t init_result = 0;
} oo;

void loader_at_probe(const char* name) {
  if (GetCurrentThreadId() != oo.loader_id || strcmp(name, "WEXOS") != 0) return;
  SetEvent(oo.at_probe);
  WaitForSingleObject(oo.resume, 10000);
}

void loader_stops_in_load(const char* name) {
  if (GetCurrentThreadId() != oo.loader_id || !strstr(name, "WEXOS")) return;
  SetEvent(oo.at_load);
  Sleep(INFINITE);  // until it is ended
}

DWORD WINAPI loader(void*) {
  SetEvent(oo.running);
  WaitForSingleObject(oo.go, 10000);
  oo.unlock(0);
  return 0;
}

void attach_binds_init(DWORD reason, void*) {
  if (reason != DLL_PROCESS_ATTACH) return;
  SetEvent(oo.resume);
  oo.init_result = oo.init(0);
}

// The child: exit 0 when both calls returned the stand-in's answer and no
// reference to WEXOS was given back; 8: L never reached its stop.
TEST(ObjectSupportLoad, DISABLED_Child) {
  char scenario[64] = "";
  GetEnvironmentVariableA("BRAXILON_SCENARIO", scenario, sizeof scenario);
  const bool kill = strcmp(scenario, "KilledInTheLoad") == 0;
  journal_create();
  use_runtime({"missing_s", "wexos_init"});
  module_under_test m = load_module();
  install_recorders(m);
  reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);  // discovery: the main library is known
  if (!m.var<HMODULE>("rts_handle")) ExitProcess(10);
  oo.unlock = reinterpret_cast<entry1>(m.stub("qX_ld_load_ldnames_unlock"));
  oo.init = reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_init"));
  oo.running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  oo.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  oo.at_probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  oo.resume = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  oo.at_load = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // L runs before the attach takes the loader lock, which a thread's start needs.
  HANDLE l = CreateThread(nullptr, 0, loader, nullptr, 0, &oo.loader_id);
  WaitForSingleObject(oo.running, 10000);
  uint32_t unlock_result;
  if (kill) {
    on_load(loader_stops_in_load);
    SetEvent(oo.go);
    if (WaitForSingleObject(oo.at_load, 10000) != WAIT_OBJECT_0) ExitProcess(8);
    TerminateThread(l, 1);
    WaitForSingleObject(l, 10000);
    oo.init_result = oo.init(0);
    unlock_result = oo.unlock(0);
  } else {
    on_module_probe(loader_at_probe);
    SetEvent(oo.go);
    if (WaitForSingleObject(oo.at_probe, 10000) != WAIT_OBJECT_0) ExitProcess(8);
    set_host_hook(attach_binds_init);
    load_host_hook();
    WaitForSingleObject(l, 10000);
    unlock_result = JOURNAL_DEFAULT_ENTRY_RESULT;  // L's own call; the journal shows it
  }
  const bool answered = oo.init_result == JOURNAL_DEFAULT_ENTRY_RESULT && unlock_result == JOURNAL_DEFAULT_ENTRY_RESULT;
  ExitProcess(answered && recorded().free_library.empty() ? 0 : 9);
}

class ObjectSupportLoadFromAnAttach : public testing::TestWithParam<oo_row> {};

// A row that hangs is ended after 20 s, and fails.
TEST_P(ObjectSupportLoadFromAnAttach, BothEntriesBindThere) {
  const oo_row& r = GetParam();
  const child_run run = run_child_with_journal("ObjectSupportLoad.DISABLED_Child", nullptr, "BRAXILON_SCENARIO",
                                               r.name, 20000);
  ASSERT_EQ(run.exit_code, 0) << "8: L never stopped; 9: a call did not arrive, or WEXOS was freed";
  ASSERT_NE(run.log, nullptr);
  EXPECT_EQ(journal_calls(run.log, "WEXOS", "qX_ld_dynlnk_lib_init").size(), 1u);
  EXPECT_EQ(journal_calls(run.log, "WEXOS", "qX_ld_load_ldnames_unlock").size(), 1u);
  EXPECT_EQ(journal_attaches(run.log, "WEXOS"), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ObjectSupportLoadFromAnAttach, testing::ValuesIn(oo_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a first call from an attach while discovery waits for its loader lock --

// Thread D's first call runs discovery, whose calls into the loader need the
// loader lock. The main thread holds that lock, in the host library's
// attach, and makes its own first call once D holds bind_lock and is inside
// such a call: D cannot go on until the attach returns, so the attach's call
// cannot get the lock in time. It binds the null entry at once instead of
// after the lock's 10 s, during which nothing else in the process could
// load; then D's discovery finishes and its call arrives.
struct held_up_child {
  entry1 first = nullptr, second = nullptr;
  volatile LONG* lock = nullptr;
  volatile LONG* loader_calls = nullptr;
  HANDLE running = nullptr, go = nullptr;
  bool discovery_held = false;  // D was seen holding bind_lock, inside a loader call
  DWORD waited_ms = 0;          // the attach's first call
} held;

DWORD WINAPI discovers(void*) {
  SetEvent(held.running);
  WaitForSingleObject(held.go, 10000);
  held.first(0);
  return 0;
}

void attach_calls_while_discovery_waits(DWORD reason, void*) {
  if (reason != DLL_PROCESS_ATTACH) return;
  SetEvent(held.go);
  const DWORD start = GetTickCount();
  while (!(*held.lock == 1 && (*held.loader_calls & 1)) && GetTickCount() - start < 10000) Sleep(1);
  held.discovery_held = *held.lock == 1 && (*held.loader_calls & 1);
  const DWORD called = GetTickCount();
  held.second(0);
  held.waited_ms = GetTickCount() - called;
}

// The child: writes what it saw into BRAXILON_RESULT, then exits with 7.
TEST(DiscoveryHeldUp, DISABLED_Child) {
  char result[MAX_PATH] = "";
  GetEnvironmentVariableA("BRAXILON_RESULT", result, sizeof result);
  journal_create();
  use_runtime({"v51s"});
  module_under_test m = load_module();
  held.first = reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"));
  held.second = reinterpret_cast<entry1>(m.stub("qX_ld_load_ldnames"));
  held.lock = &m.var<volatile LONG>("bind_lock");
  held.loader_calls = &m.var<volatile LONG>("discovery_loader_calls");
  const void* const null_entry = m.symbol("null_entry");
  held.running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  held.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // D runs before the attach takes the loader lock, which a thread's start needs.
  HANDLE d = CreateThread(nullptr, 0, discovers, nullptr, 0, nullptr);
  WaitForSingleObject(held.running, 10000);
  set_host_hook(attach_calls_while_discovery_waits);
  load_host_hook();
  const bool d_done = WaitForSingleObject(d, 20000) == WAIT_OBJECT_0;
  if (FILE* f = fopen(result, "w")) {
    fprintf(f, "%d %lu %d %d %d\n", held.discovery_held, static_cast<unsigned long>(held.waited_ms),
            m.target_of("qX_ld_load_ldnames") == null_entry, d_done, m.var<HMODULE>("rts_handle") != nullptr);
    fclose(f);
  }
  ExitProcess(7);
}

TEST(DiscoveryHeldUpByTheAttachsLoaderLock, TheAttachsFirstCallBindsTheNullEntryAtOnce) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string result = std::string(temp) + "braxilon-held-up-" + std::to_string(GetCurrentProcessId());
  DeleteFileA(result.c_str());
  SetEnvironmentVariableA("BRAXILON_RESULT", result.c_str());
  const child_run run = run_child_with_journal("DiscoveryHeldUp.DISABLED_Child", nullptr, nullptr, nullptr, 60000);
  EXPECT_EQ(run.exit_code, 7);
  int held_seen = 0, null_bound = 0, d_done = 0, accepted = 0;
  unsigned long waited = ~0ul;
  FILE* f = fopen(result.c_str(), "r");
  ASSERT_NE(f, nullptr) << "the child wrote nothing";
  EXPECT_EQ(fscanf(f, "%d %lu %d %d %d", &held_seen, &waited, &null_bound, &d_done, &accepted), 5);
  fclose(f);
  DeleteFileA(result.c_str());
  EXPECT_EQ(held_seen, 1) << "D never held bind_lock inside a call into the loader";
  EXPECT_LT(waited, 2000u) << "the attach's call waited for the lock";
  EXPECT_EQ(null_bound, 1) << "the attach's stub";
  EXPECT_EQ(d_done, 1) << "D's call never returned";
  EXPECT_EQ(accepted, 1) << "D's discovery found no library";
  ASSERT_NE(run.log, nullptr);
  EXPECT_EQ(journal_calls(run.log, "ZUMRILS", "qX_ld_dynlnk_lib_check").size(), 1u);
  EXPECT_TRUE(journal_calls(run.log, "ZUMRILS", "qX_ld_load_ldnames").empty());
}

}  // namespace
