// The module entry of the loaded module: what each reason code runs and
// returns, attach's changes to the records, detach with and without the
// reserved pointer, the release of the run-time library, the recovery point,
// and unloading and loading the module again.
#include <gtest/gtest.h>
#include <cstddef>
#include <thread>
#include <winternl.h>
#include "support/harness.h"
#include "support/recorders.h"

namespace {

using entry_fn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
using entry1 = uint32_t (*)(uint32_t);

entry_fn module_entry_of(const module_under_test& m) {
  return reinterpret_cast<entry_fn>(m.symbol("module_entry@12"));
}

size_t deinit_calls(journal* j, uint32_t instance, uint32_t terminating) {
  size_t n = 0;
  for (const journal_call* c : journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_lib_deinit"))
    n += c->args[0] == instance && c->args[1] == terminating;
  return n;
}

TEST(ModuleAttach, StoresTheHandleAndEmptiesTheLoaderNames) {
  module_under_test m = load_module();
  EXPECT_EQ(m.var<HMODULE>("module_handle"), m.handle);
  const auto* table = static_cast<const uint8_t*>(m.symbol("loader_names_table"));
  EXPECT_EQ(table[0], 0) << "reads as empty";
  EXPECT_STREQ(reinterpret_cast<const char*>(table + 5), "_BRAXILON") << "the bytes behind stay";
  EXPECT_EQ(table[15], 0x40);
  EXPECT_EQ(m.var<uint32_t>("_qXdllinfo"), 0x01000000u);
  EXPECT_EQ(m.var<uint32_t>("entry_guard_active"), 0u);
}

// The loader's own record of the module: the default library entry turned
// thread notifications off (DisableThreadLibraryCalls succeeds only without
// a TLS directory), so the loader marks it as not to be called for threads.
TEST(ModuleAttach, ThreadNotificationsAreOff) {
  module_under_test m = load_module();
  struct list_entry { list_entry* next; list_entry* prev; };
  struct loader_entry {           // the loader's 32-bit module record, as far as used here
    list_entry in_load_order, in_memory_order, in_initialization_order;
    void* base;
    void* entry_point;
    uint32_t image_size;
    uint16_t full_name[4], base_name[4];
    uint32_t flags;
  };
  static_assert(offsetof(loader_entry, flags) == 0x34);
  constexpr uint32_t no_thread_calls = 0x00040000;  // LDR_NO_DLL_CALLS
  const auto* peb = reinterpret_cast<const uint8_t*>(NtCurrentTeb()->ProcessEnvironmentBlock);
  const auto* ldr = *reinterpret_cast<const uint8_t* const*>(peb + 0x0C);
  const auto* head = reinterpret_cast<const list_entry*>(ldr + 0x0C);
  const loader_entry* found = nullptr;
  for (const list_entry* e = head->next; e != head; e = e->next) {
    const auto* entry = reinterpret_cast<const loader_entry*>(e);
    if (entry->base == m.handle) found = entry;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->entry_point, m.symbol("module_entry@12"));
  EXPECT_TRUE(found->flags & no_thread_calls) << std::hex << found->flags;
}

TEST(ModuleAttach, ModuleFlagBitZeroSetsTheInfoFlag) {
  module_under_test m = load_module("flags1");
  EXPECT_EQ(m.var<uint32_t>("_qXdllinfo"), 0x01080000u);
  using flags_fn = uint32_t (*)();
  EXPECT_EQ(reinterpret_cast<flags_fn>(m.symbol("get_module_flags"))(), 1u);
}

// The C run-time start-up step fails at process attach (the crtfail variant):
// the entry returns 0 before any processing, so the loader refuses the
// module. The process detach that the loader then makes runs the detach
// processing (qX_ld_dynlnk_lib_deinit(instance, 0) and the release), after
// which the termination step, whose attach never completed, fails.
TEST(ModuleAttach, FailedStartUpStepRefusesTheLoad) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  use_runtime({"v51s"});
  SetEnvironmentVariableA("BRAXILON_CRT_STEPS", nullptr);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(module_path("crtfail").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(GetModuleHandleA("braxilon.dll"), nullptr);
  char steps[512] = "";
  GetEnvironmentVariableA("BRAXILON_CRT_STEPS", steps, sizeof steps);
  EXPECT_STREQ(steps, "attach:failed reason0:0 module_handle:0 names:20")
      << "attach processing ran, or the detach's steps did not";
  const std::vector<const journal_call*> deinits = journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_lib_deinit");
  ASSERT_EQ(deinits.size(), 1u);
  EXPECT_EQ(deinits[0]->args[1], 0u) << "the load failed: the process goes on";
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_check_active").size(), 1u);
  EXPECT_EQ(GetModuleHandleA("ZUMRILS"), nullptr) << "released: it answered that it is no longer in use";
}

// Direct calls of the entry on the loaded module, one reason per case.
struct reason_row {
  const char* name;
  DWORD reason;
  bool reserved;      // a non-null reserved pointer
  int calls;          // how often the entry is called
  BOOL last_result;
  bool attaches;      // module_attach ran
  size_t deinits;     // qX_ld_dynlnk_lib_deinit(instance, 1) received
};
void PrintTo(const reason_row& r, std::ostream* os) { *os << r.name; }

class ModuleEntryReason : public testing::TestWithParam<reason_row> {};

TEST_P(ModuleEntryReason, RunsItsStepsAndReturns) {
  const reason_row& r = GetParam();
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  use_runtime({"v51s"});
  module_under_test m = load_module();
  // Undo attach's changes, so that a second attach shows.
  auto* table = static_cast<uint8_t*>(m.symbol("loader_names_table"));
  table[0] = 0x20;
  m.var<HMODULE>("module_handle") = nullptr;
  BOOL result = -1;
  for (int i = 0; i < r.calls; ++i)
    result = module_entry_of(m)(m.handle, r.reason, r.reserved ? reinterpret_cast<LPVOID>(1) : nullptr);
  EXPECT_EQ(result, r.last_result);
  EXPECT_EQ(m.var<HMODULE>("module_handle"), r.attaches ? m.handle : nullptr);
  EXPECT_EQ(table[0], r.attaches ? 0 : 0x20);
  EXPECT_EQ(deinit_calls(j, reinterpret_cast<uintptr_t>(m.handle), 1), r.deinits);
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_check_active").size(), 0u);
  EXPECT_EQ(GetModuleHandleA("ZUMRILS") != nullptr, r.deinits > 0) << "bound for the detach, and kept";
  EXPECT_EQ(m.var<uint32_t>("entry_guard_active"), 0u);
}

const reason_row reason_rows[] = {
    {"ProcessAttachRunsAttach", DLL_PROCESS_ATTACH, false, 1, TRUE, true, 0},
    {"ThreadAttachRunsNothingOfItsOwn", DLL_THREAD_ATTACH, false, 1, TRUE, false, 0},
    {"ThreadDetachRunsNothingOfItsOwn", DLL_THREAD_DETACH, false, 1, TRUE, false, 0},
    {"ReasonAboveThree", 4, false, 1, TRUE, false, 0},
    {"LargeReason", 0x7FFFFFFF, false, 1, TRUE, false, 0},
    {"ProcessEndingDetachKeepsTheLibrary", DLL_PROCESS_DETACH, true, 1, TRUE, false, 1},
    // The C run-time's termination step fails once its attach is used up; the
    // processing still runs, and the entry returns 0.
    {"SecondDetachFailsAfterTheProcessing", DLL_PROCESS_DETACH, true, 2, FALSE, false, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, ModuleEntryReason, testing::ValuesIn(reason_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Unloading the module from a process that goes on.
struct release_row {
  const char* name;
  const char* runtime;
  bool preload;                 // the test loads the library before the module binds
  uint32_t check_active_answer;
  bool freed;
  size_t active_checks;
};
void PrintTo(const release_row& r, std::ostream* os) { *os << r.name; }

class ModuleDetach : public testing::TestWithParam<release_row> {};

TEST_P(ModuleDetach, ReleasesTheLibraryExactlyWhenItAnswersZero) {
  const release_row& r = GetParam();
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  j->control.check_active_result = r.check_active_answer;
  if (r.preload)
    ASSERT_NE(LoadLibraryA((build_path("tests/rt/") + r.runtime + "\\ZUMRILS.DLL").c_str()), nullptr);
  else
    use_runtime({r.runtime});
  module_under_test m = load_module();
  install_recorders(m);
  reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);
  HMODULE rts = GetModuleHandleA("ZUMRILS");
  ASSERT_NE(rts, nullptr);
  const uint32_t instance = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m.handle));

  ASSERT_TRUE(FreeLibrary(m.handle));
  EXPECT_EQ(GetModuleHandleA("braxilon.dll"), nullptr);
  EXPECT_EQ(deinit_calls(j, instance, 0), 1u);
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_check_active").size(), r.active_checks);
  const import_log log = recorded();
  EXPECT_EQ(log.free_library, r.freed ? std::vector<HMODULE>{rts} : std::vector<HMODULE>{});
  EXPECT_EQ(GetModuleHandleA("ZUMRILS") == nullptr, r.freed);
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "<detach>").size(), r.freed ? 1u : 0u);
}

const release_row release_rows[] = {
    {"InactiveIsFreed", "v51s", false, 0, true, 1},
    {"ActiveStays", "v51s", false, 1, false, 1},
    {"AnyAnswerButZeroStays", "v51s", false, 2, false, 1},
    {"HighBitAnswerStays", "v51s", false, 0x80000000, false, 1},
    {"WithoutTheExportStays", "noactive_s", false, 0, false, 0},
    {"PreloadedInactiveIsFreedToo", "v51s", true, 0, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, ModuleDetach, testing::ValuesIn(release_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A detach whose de-initialisation cannot be bound comes back through the
// recovery point: no release, the entry returns 1, the process goes on.
TEST(ModuleDetachFailure, DeinitUnboundReturnsThroughTheRecoveryPoint) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  use_runtime({"v51s"});
  module_under_test m = load_module();
  install_recorders(m);
  reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);
  fail_lookup("qX_ld_dynlnk_lib_deinit", ERROR_PROC_NOT_FOUND, GetModuleHandleA("ZUMRILS"));
  EXPECT_EQ(module_entry_of(m)(m.handle, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(m.target_of("qX_ld_dynlnk_lib_deinit"), m.symbol("failure_entry"));
  EXPECT_EQ(m.var<uint8_t>("report_shown"), 1);
  EXPECT_EQ(m.var<uint32_t>("entry_guard_active"), 0u);
  EXPECT_TRUE(journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_check_active").empty()) << "no release";
  EXPECT_NE(GetModuleHandleA("ZUMRILS"), nullptr);
}

TEST(ModuleDetachFailure, UnloadWithNoRuntimeAnywhereGoesOn) {
  module_under_test m = load_module();
  EXPECT_TRUE(FreeLibrary(m.handle));
  EXPECT_EQ(GetModuleHandleA("braxilon.dll"), nullptr);
}

TEST(ModuleReload, WorksAgainFromScratch) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  use_runtime({"v51s"});
  for (int round = 1; round <= 2; ++round) {
    module_under_test m = load_module();
    uint8_t* stub = m.stub("qX_ld_dynlnk_lib_check");
    EXPECT_EQ(stub[0], 0xFF) << "unbound";
    EXPECT_EQ(m.var<HMODULE>("rts_handle"), nullptr);
    EXPECT_EQ(m.var<HMODULE>("module_handle"), m.handle);
    reinterpret_cast<entry1>(stub)(0);
    EXPECT_EQ(journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_lib_check").size(), static_cast<size_t>(round)) << "round " << round;
    EXPECT_EQ(journal_calls(j, "ZUMRILS", "<attach>").size(), static_cast<size_t>(round)) << "round " << round;
    ASSERT_TRUE(FreeLibrary(m.handle));
    EXPECT_EQ(GetModuleHandleA("ZUMRILS"), nullptr);
  }
}

// Without the guard, failure_entry ends the process with -1; with the guard
// set on another thread it must not unwind onto that thread's stack.
TEST(FailureExit, DISABLED_ChildUnguarded) {
  module_under_test m = load_module();
  reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);
  ExitProcess(3);  // not reached
}

TEST(FailureExit, DISABLED_ChildGuardOnAnotherThread) {
  module_under_test m = load_module();
  m.var<DWORD>("entry_guard_thread") = GetCurrentThreadId();
  m.var<uint32_t>("entry_guard_active") = 1;
  std::thread other([&] { reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0); });
  other.join();
  ExitProcess(3);  // not reached
}

TEST(FailureExit, EndsTheProcessWithMinusOne) {
  EXPECT_EQ(run_child("FailureExit.DISABLED_ChildUnguarded"), -1);
  EXPECT_EQ(run_child("FailureExit.DISABLED_ChildGuardOnAnotherThread"), -1);
}

}  // namespace
