// The lazy binder through the loaded module's real stubs, against the
// stand-in run-time libraries: the first call, the rewrite, every outcome of
// a failed look-up, and the object-support library.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "support/harness.h"
#include "support/recorders.h"

namespace {

using entry1 = uint32_t (*)(uint32_t);

uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

class Binder : public testing::Test {
 protected:
  void SetUp() override { j = journal_create(); ASSERT_NE(j, nullptr); }
  journal* j = nullptr;
};

TEST_F(Binder, FirstCallDiscoversBindsAndArrivesWithTheCallersRegisters) {
  use_runtime({"v51s"});
  module_under_test m = load_module();
  install_recorders(m);
  j->control.lib_check_result = 0x5EC0DE;
  uint8_t* stub = m.stub("qX_ld_dynlnk_lib_check");
  ASSERT_EQ(stub[0], 0xFF);

  reg_set in = {}, out = {};
  in.eax = 0xA0A0A0A0; in.ecx = 0xC1C1C1C1; in.edx = 0xD2D2D2D2; in.ebx = 0xB3B3B3B3;
  in.esi = 0x51515151; in.edi = 0xD1D1D1D1; in.ebp = 0xEBEBEBEB;
  const uint32_t args[2] = {0x1234, 0x5678};
  EXPECT_EQ(call_with_registers(stub, &in, &out, args, 2), 0x5EC0DEu);

  HMODULE rts = GetModuleHandleA("ZUMRILS");
  ASSERT_NE(rts, nullptr);
  EXPECT_EQ(m.var<HMODULE>("rts_handle"), rts);
  EXPECT_EQ(m.var<LONG>("bind_lock"), 0);
  EXPECT_EQ(stub[0], 0xE9);
  EXPECT_EQ(m.target_of("qX_ld_dynlnk_lib_check"),
            reinterpret_cast<const void*>(GetProcAddress(rts, "qX_ld_dynlnk_lib_check")));
  EXPECT_STREQ(reinterpret_cast<const char*>(stub + 6), "qX_ld_dynlnk_lib_check");

  const std::vector<const journal_call*> calls = journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_lib_check");
  ASSERT_EQ(calls.size(), 1u);
  const journal_call& c = *calls[0];
  EXPECT_EQ(c.args[0], 0x1234u);
  EXPECT_EQ(c.args[1], 0x5678u);
  const uint32_t seen[8] = {c.regs[0], c.regs[1], c.regs[2], c.regs[3], c.regs[4], c.regs[5], c.regs[6], c.regs[7]};
  EXPECT_EQ(seen[0], in.eax);
  EXPECT_EQ(seen[1], in.ecx);
  EXPECT_EQ(seen[2], in.edx);
  EXPECT_EQ(seen[3], in.ebx);
  EXPECT_EQ(seen[4], out.esp_at_call - 4) << "the caller's return address on top";
  EXPECT_EQ(seen[5], in.ebp);
  EXPECT_EQ(seen[6], in.esi);
  EXPECT_EQ(seen[7], in.edi);
  EXPECT_EQ(c.return_address, out.return_address);
  EXPECT_EQ(out.ebx, in.ebx);
  EXPECT_EQ(out.esi, in.esi);
  EXPECT_EQ(out.edi, in.edi);
  EXPECT_EQ(out.ebp, in.ebp);
  EXPECT_EQ(out.esp, out.esp_at_call);

  // Bound: the next call goes straight through, and a second stub binds
  // with one look-up and no lock (no clock read).
  clear_recorded();
  EXPECT_EQ(reinterpret_cast<entry1>(stub)(7), 0x5EC0DEu);
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_lib_check").size(), 2u);
  EXPECT_TRUE(recorded().get_proc_address.empty());
  j->control.entry_result = 0xBEEF;
  EXPECT_EQ(reinterpret_cast<entry1>(m.stub("qX_ld_load_ldnames"))(9), 0xBEEFu);
  const import_log log = recorded();
  EXPECT_EQ(log.get_proc_address, std::vector<std::string>{"qX_ld_load_ldnames"});
  EXPECT_EQ(log.clock_reads, 0);
  EXPECT_TRUE(log.load_library.empty());
}

TEST_F(Binder, NullEntryChangesNoRegister) {
  use_runtime({"v51s"});
  module_under_test m = load_module();
  install_recorders(m);
  fail_lookup("qX_ld_load_ldnames_lock", ERROR_INVALID_HANDLE);
  uint8_t* stub = m.stub("qX_ld_load_ldnames_lock");
  for (int round = 0; round < 2; ++round) {  // while binding, then bound
    reg_set in = {}, out = {};
    in.eax = 0x11111111; in.ecx = 0x22222222; in.edx = 0x33333333; in.ebx = 0x44444444;
    in.esi = 0x55555555; in.edi = 0x66666666; in.ebp = 0x77777777;
    call_with_registers(stub, &in, &out, nullptr, 0);
    EXPECT_EQ(out.eax, in.eax);
    EXPECT_EQ(out.ecx, in.ecx);
    EXPECT_EQ(out.edx, in.edx);
    EXPECT_EQ(out.ebx, in.ebx);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.edi, in.edi);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_EQ(out.esp, out.esp_at_call);
    EXPECT_EQ(m.target_of("qX_ld_load_ldnames_lock"), m.symbol("null_entry"));
  }
  EXPECT_TRUE(journal_calls(j, "ZUMRILS", "qX_ld_load_ldnames_lock").empty());
}

// Moved away from its preferred base, the module still reaches the binder
// through every unbound stub, and each binds to its entry.
TEST_F(Binder, EveryStubBindsWhenTheModuleIsMoved) {
  use_runtime({"v51s"});
  HMODULE moved = load_module_away(module_path("").c_str());
  ASSERT_NE(moved, nullptr);
  ASSERT_NE(reinterpret_cast<uintptr_t>(moved), pe_mapped(moved).nt()->OptionalHeader.ImageBase);
  module_under_test m(moved, "");
  const std::vector<unsigned char*> stubs = all_stubs(moved);
  ASSERT_EQ(stubs.size(), 11u);
  for (unsigned char* stub : stubs) {
    const char* name = reinterpret_cast<const char*>(stub + 6);
    ASSERT_EQ(stub[0], 0xFF) << name;
    reinterpret_cast<void (*)()>(stub)();
    EXPECT_EQ(module_under_test::stub_target(stub), standin_export("ZUMRILS", name)) << name;
    EXPECT_EQ(journal_calls(j, "ZUMRILS", name).size(), 1u) << name;
  }
}

// One row of the binder's outcomes: the run-time on the search path, what
// happened before, the entry called, and where its stub ends up.
enum class target { main_entry, oo_entry, null_entry, failure_entry };
struct outcome_row {
  const char* name;
  std::vector<const char*> runtime;  // stand-in folders below tests/rt
  bool bind_first;                   // bind another entry first, so the main library is known
  const char* entry;                 // the name the stub carries
  bool test_stub;                    // a stub made by the test (names the module's table lacks)
  const char* fail_name;             // GetProcAddress of this name fails in the main library ...
  DWORD fail_code;                   // ... with this code
  bool hold_lock;                    // bind_lock held by someone else, and the clock runs out
  target expect;
  uint8_t entry_missing;
  // The look-ups of the call, each "<library>!<name>", when given.
  std::vector<std::string> lookups = {};
  // The test loads the object-support library before the call: the module
  // takes that one and loads nothing.
  bool oo_preloaded = false;
  // fail_name fails in the object-support library instead (needs oo_preloaded).
  bool fail_in_oo = false;
};

void PrintTo(const outcome_row& r, std::ostream* os) { *os << r.name; }

class BinderOutcome : public testing::TestWithParam<outcome_row> {};

void call_stub(const void* stub) { reinterpret_cast<void (*)()>(const_cast<void*>(stub))(); }

TEST_P(BinderOutcome, StubEndsAtItsTarget) {
  const outcome_row& r = GetParam();
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  use_runtime(r.runtime);
  module_under_test m = load_module();
  install_recorders(m);
  // Taken while the stub is still unbound.
  const void* slot = reinterpret_cast<const void*>(static_cast<uintptr_t>(rd32(m.stub("qX_ld_dynlnk_lib_check") + 2)));
  if (r.bind_first) {
    reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);
    ASSERT_NE(m.var<HMODULE>("rts_handle"), nullptr);
  }
  HMODULE oo = nullptr;
  if (r.oo_preloaded) {
    oo = LoadLibraryA((build_path("tests/rt/wexos") + "\\WEXOS.DLL").c_str());
    ASSERT_NE(oo, nullptr);
  }
  if (r.fail_name)
    fail_lookup(r.fail_name, r.fail_code, r.fail_in_oo ? oo : GetModuleHandleA("ZUMRILS") ?: GetModuleHandleA("ZUMRILM"));
  if (r.hold_lock) {
    m.var<LONG>("bind_lock") = 1;
    script_clock({utc(5, 12, 0, 0), utc(5, 12, 0, 11)});
  }
  uint8_t* stub = r.test_stub ? make_test_stub(slot, r.entry) : m.stub(r.entry);
  ASSERT_NE(stub, nullptr);

  clear_recorded();
  const bool failed = call_reaching_failure(m, call_stub, stub);
  const import_log log = recorded();
  if (!r.lookups.empty()) {
    std::vector<std::string> lookups;
    for (size_t i = 0; i < log.get_proc_address.size(); ++i)
      lookups.push_back(log.get_proc_address_in[i] + "!" + log.get_proc_address[i]);
    EXPECT_EQ(lookups, r.lookups);
  }
  if (r.oo_preloaded) {
    EXPECT_EQ(m.var<HMODULE>("oo_handle"), oo);
    EXPECT_EQ(log.load_library, std::vector<std::string>{});
  }
  EXPECT_EQ(failed, r.expect == target::failure_entry);
  EXPECT_EQ(stub[0], 0xE9);
  const void* to = module_under_test::stub_target(stub);
  switch (r.expect) {
    case target::main_entry:
      EXPECT_EQ(to, standin_export("ZUMRILS", r.entry));
      EXPECT_EQ(journal_calls(j, "ZUMRILS", r.entry).size(), 1u);
      break;
    case target::oo_entry:
      EXPECT_EQ(to, standin_export("WEXOS", r.entry));
      EXPECT_EQ(journal_calls(j, "WEXOS", r.entry).size(), 1u);
      break;
    case target::null_entry:
      EXPECT_EQ(to, m.symbol("null_entry"));
      break;
    case target::failure_entry:
      EXPECT_EQ(to, m.symbol("failure_entry"));
      break;
  }
  EXPECT_EQ(m.var<const char*>("missing_entry_name"),
            r.expect == target::failure_entry ? reinterpret_cast<const char*>(stub + 6) : nullptr);
  EXPECT_EQ(m.var<uint8_t>("entry_missing"), r.entry_missing);
  EXPECT_EQ(m.var<LONG>("bind_lock"), r.hold_lock ? 1 : 0);
  if (r.hold_lock) {
    EXPECT_EQ(m.var<HMODULE>("rts_handle"), nullptr) << "nothing else changes";
    script_clock({});
    m.var<LONG>("bind_lock") = 0;
  }
}

const outcome_row outcome_rows[] = {
    {"FoundInMain", {"v51s"}, false, "qX_ld_load_ldnames", false, nullptr, 0, false, target::main_entry, 0},
    {"LockNotTakenInTime", {"v51s"}, false, "qX_ld_load_ldnames", false, nullptr, 0, true, target::null_entry, 0},
    {"NoLibraryAccepted", {}, false, "qX_ld_load_ldnames", false, nullptr, 0, false, target::failure_entry, 0},
    {"RoutedWithoutObjectSupport", {"v51s"}, true, "WEXprobe", true, nullptr, 0, false, target::failure_entry, 0},
    {"LookupCode6", {"v51s"}, true, "qX_ld_load_ldnames", false, "qX_ld_load_ldnames", ERROR_INVALID_HANDLE, false,
     target::null_entry, 0},
    {"LookupCode6OnFirstCall", {"v51s"}, false, "qX_ld_load_ldnames", false, "qX_ld_load_ldnames", ERROR_INVALID_HANDLE,
     false, target::null_entry, 0},
    {"Code126WithoutFindp", {"v51s", "wexos"}, true, "qX_ld_load_ldnames_unlock", false, "qX_ld_load_ldnames_unlock",
     ERROR_MOD_NOT_FOUND, false, target::null_entry, 0},
    {"Code126WithFindpGoesToObjectSupport", {"missing_findp_s", "wexos"}, true, "qX_ld_load_ldnames_unlock", false,
     "qX_ld_load_ldnames_unlock", ERROR_MOD_NOT_FOUND, false, target::oo_entry, 0},
    {"MissingFoundInObjectSupport", {"missing_s", "wexos"}, true, "qX_ld_load_ldnames_unlock", false, nullptr, 0, false,
     target::oo_entry, 0},
    {"MissingNoObjectSupport", {"missing_s"}, true, "qX_ld_load_ldnames_unlock", false, nullptr, 0, false,
     target::failure_entry, 1},
    {"MissingFromBoth", {"missing_s", "wexos"}, true, "qX_ld_dynlnk_lib_init", false, nullptr, 0, false,
     target::failure_entry, 1},
    {"MissingFoundInObjectSupportAlreadyLoaded", {"missing_s"}, true, "qX_ld_load_ldnames_unlock", false, nullptr, 0,
     false, target::oo_entry, 0, {"ZUMRILS!qX_ld_load_ldnames_unlock", "WEXOS!qX_ld_load_ldnames_unlock"}, true},
    {"RoutedFoundInObjectSupport", {"v51s", "wexos"}, true, "WEXprobe", true, nullptr, 0, false, target::oo_entry, 0,
     {"WEXOS!WEXprobe"}},
    // Once the main library is known, routing ignores case: the main library is not asked.
    {"RoutedLowerCase", {"v51s", "wexos"}, true, "wexLower", true, nullptr, 0, false, target::oo_entry, 0,
     {"WEXOS!wexLower"}},
    // 126 becomes null_entry only in the main library.
    {"RoutedCode126InObjectSupport", {"v51s"}, true, "WEXprobe", true, "WEXprobe", ERROR_MOD_NOT_FOUND, false,
     target::failure_entry, 1, {"WEXOS!WEXprobe"}, true, true},
    {"RoutedMissingFromObjectSupport", {"v51s", "wexos"}, true, "WEXnothere", true, nullptr, 0, false,
     target::failure_entry, 1},
    // On the first call the prefix plays no part.
    {"RoutedOnFirstCallTriesMainFirst", {"v51s", "wexos"}, false, "WEXprobe", true, nullptr, 0, false,
     target::oo_entry, 0, {"ZUMRILS!qX_QXid", "ZUMRILS!WEXprobe", "WEXOS!WEXprobe"}},
    {"ShortNameNotRouted", {"v51s", "wexos"}, true, "WE", true, nullptr, 0, false, target::failure_entry, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, BinderOutcome, testing::ValuesIn(outcome_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Binder, RoutedFirstCallLooksInMainThenLoadsObjectSupportFromMainsFolder) {
  use_runtime({"v51s", "wexos"});
  module_under_test m = load_module();
  install_recorders(m);
  uint8_t* stub = make_test_stub(reinterpret_cast<const void*>(static_cast<uintptr_t>(rd32(m.stub("qX_ld_dynlnk_lib_check") + 2))),
                                 "WEXprobe");
  call_stub(stub);
  const import_log log = recorded();
  // The version check looks up qX_QXid; then the entry is looked up in the
  // main library before the object-support library is loaded.
  EXPECT_EQ(log.get_proc_address, (std::vector<std::string>{"qX_QXid", "WEXprobe", "WEXprobe"}));
  EXPECT_EQ(log.load_library, (std::vector<std::string>{"ZUMRILS", "WEXOS.DLL"}));
  EXPECT_EQ(std::string(static_cast<const char*>(m.symbol("oo_base_name")), 6), std::string("WEXOS\0", 6));
}

TEST_F(Binder, PreloadedMainLoadsObjectSupportByBaseName) {
  use_runtime({"wexos"});
  ASSERT_NE(LoadLibraryA((build_path("tests/rt/missing_s") + "\\ZUMRILS.DLL").c_str()), nullptr);
  module_under_test m = load_module();
  install_recorders(m);
  call_stub(m.stub("qX_ld_load_ldnames_unlock"));
  EXPECT_EQ(m.var<uint8_t>("rts_preloaded"), 1);
  const import_log log = recorded();
  EXPECT_EQ(log.load_library, std::vector<std::string>{"WEXOS"});
  EXPECT_EQ(std::string(static_cast<const char*>(m.symbol("rts_path"))), "WEXOS");
  EXPECT_EQ(m.target_of("qX_ld_load_ldnames_unlock"), standin_export("WEXOS", "qX_ld_load_ldnames_unlock"));
}

// While one binder waits inside its look-up, another binds to completion:
// no lock is held across a look-up.
TEST_F(Binder, NoLockAroundLookUp) {
  use_runtime({"v51s"});
  module_under_test m = load_module();
  install_recorders(m);
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  block_lookup("qX_ld_load_ldnames", entered, release);
  uint8_t* blocked = m.stub("qX_ld_load_ldnames");
  std::thread first([blocked] { reinterpret_cast<entry1>(blocked)(1); });
  ASSERT_EQ(WaitForSingleObject(entered, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(m.var<LONG>("bind_lock"), 0);
  reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_init"))(2);
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "qX_ld_dynlnk_lib_init").size(), 1u);
  EXPECT_TRUE(journal_calls(j, "ZUMRILS", "qX_ld_load_ldnames").empty());
  SetEvent(release);
  first.join();
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "qX_ld_load_ldnames").size(), 1u);
}

// Many threads make their first calls at once, through one stub and through
// different stubs; each round in a fresh process.
TEST(BinderConcurrency, DISABLED_ChildRound) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  use_runtime({"v51s"});
  module_under_test m = load_module();
  const char* const names[] = {"qX_ld_load_ldnames", "qX_ld_dynlnk_lib_init", "_qXgprogchain",
                               "_qXgprogunchain", "qX_ld_dynlnk_lib_deinit"};
  constexpr int threads = 24;
  uint32_t results[threads] = {};
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  int per_name[5] = {};
  j->control.entry_result = 0xC0FFEE;
  for (int i = 0; i < threads; ++i) {
    const int which = i < threads / 2 ? 0 : i % 5;  // half through one stub
    ++per_name[which];
    uint8_t* stub = m.stub(names[which]);
    running.emplace_back([&go, &results, i, stub] {
      while (!go.load()) {
      }
      results[i] = reinterpret_cast<entry1>(stub)(0);
    });
  }
  go = true;
  for (std::thread& t : running) t.join();
  for (int i = 0; i < threads; ++i) EXPECT_EQ(results[i], 0xC0FFEEu);
  for (int n = 0; n < 5; ++n)
    EXPECT_EQ(journal_calls(j, "ZUMRILS", names[n]).size(), static_cast<size_t>(per_name[n])) << names[n];
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "<attach>").size(), 1u) << "the run-time library is loaded once";
}

TEST(BinderConcurrency, FirstCallsAtOnceInFreshProcesses) {
  for (int round = 0; round < 12; ++round)
    ASSERT_EQ(run_child("BinderConcurrency.DISABLED_ChildRound"), 0) << "round " << round;
}

}  // namespace
