// The stand-in run-time libraries, loaded directly: exports and version
// records per variant, what a thunk records and answers, attach and detach,
// the loader-names lock and the gate. The test support library's own
// helpers, some of which load a stand-in, are tested in
// tests/support/support_test.cpp.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include "binding/runtime_interface.h"
#include "support/journal.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

const char* const main_entries[] = {
    "_qXginitdat_dll",         "_qXgprogchain",          "_qXgprogcheckexit",
    "_qXgprogunchain",         "_qXgtypecheck",          "qX_ld_load_ldnames",
    "qX_ld_load_ldnames_lock", "qX_ld_load_ldnames_unlock", "qX_ld_dynlnk_lib_check",
    "qX_ld_dynlnk_lib_init",   "qX_ld_dynlnk_lib_deinit", "qX_ld_dynlnk_check_active",
};
const char* const oo_entries[] = {"qX_ld_load_ldnames_unlock", "WEXprobe", "wexLower", "WEXOprobe"};
// Never exported: other spellings, and the stand-in's own symbols.
const char* const never[] = {"qXgtypecheck", "__qXgtypecheck", "wexlower", "QX_QXID",
                             "standin_called", "standin_qxid", "standin_entry_0", "DllMain"};

HMODULE load(const char* file) {
  const std::string path = build_path((std::string("tests/rt/") + file + ".DLL").c_str());
  HMODULE h = LoadLibraryA(path.c_str());
  EXPECT_NE(h, nullptr) << path;
  return h;
}

template <class F = uint32_t (*)()>
F entry(HMODULE h, const char* name) {
  FARPROC p = GetProcAddress(h, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

uint32_t export_count(HMODULE h) {
  auto* base = reinterpret_cast<const unsigned char*>(h);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(h)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& d = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  return reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + d.VirtualAddress)->NumberOfNames;
}

// --- exports per variant -------------------------------------------------

struct variant_row {
  const char* file;      // below tests/rt, without .DLL
  const char* library;   // as journalled
  const char* variant;
  std::vector<const char*> entries;  // code exports
  int major, minor;      // qX_QXid, or -1: none
};
void PrintTo(const variant_row& r, std::ostream* os) { *os << r.file; }

std::vector<const char*> main_without(std::initializer_list<const char*> drop, std::initializer_list<const char*> add = {}) {
  std::vector<const char*> out;
  for (const char* e : main_entries)
    if (std::find_if(drop.begin(), drop.end(), [&](const char* d) { return strcmp(d, e) == 0; }) == drop.end())
      out.push_back(e);
  out.insert(out.end(), add);
  return out;
}
const std::vector<const char*> all_main = main_without({});
const std::vector<const char*> all_oo(std::begin(oo_entries), std::end(oo_entries));

const variant_row variant_rows[] = {
    {"v51s/ZUMRILS", "ZUMRILS", "v51s", all_main, 5, 1},
    {"v51m/ZUMRILM", "ZUMRILM", "v51m", all_main, 5, 1},
    {"v52s/ZUMRILS", "ZUMRILS", "v52s", all_main, 5, 2},
    {"v60s/ZUMRILS", "ZUMRILS", "v60s", all_main, 6, 0},
    {"v50s/ZUMRILS", "ZUMRILS", "v50s", all_main, 5, 0},
    {"v49s/ZUMRILS", "ZUMRILS", "v49s", all_main, 4, 9},
    {"v40s/ZUMRILS", "ZUMRILS", "v40s", all_main, 4, 0},
    {"v40m/ZUMRILM", "ZUMRILM", "v40m", all_main, 4, 0},
    {"noid_s/ZUMRILS", "ZUMRILS", "noid_s", all_main, -1, -1},
    {"missing_s/ZUMRILS", "ZUMRILS", "missing_s",
     main_without({"qX_ld_load_ldnames_unlock", "qX_ld_dynlnk_lib_init"}), 5, 1},
    {"missing_findp_s/ZUMRILS", "ZUMRILS", "missing_findp_s",
     main_without({"qX_ld_load_ldnames_unlock", "qX_ld_dynlnk_lib_init"}, {"_qXfindp"}), 5, 1},
    {"noactive_s/ZUMRILS", "ZUMRILS", "noactive_s", main_without({"qX_ld_dynlnk_check_active"}), 5, 1},
    {"wexos/WEXOS", "WEXOS", "wexos", all_oo, 5, 1},
    {"wexom/WEXOM", "WEXOM", "wexom", all_oo, 5, 1},
    {"both_sm/ZUMRILS", "ZUMRILS", "both_sm_s", all_main, 5, 1},
    {"both_sm/ZUMRILM", "ZUMRILM", "both_sm_m", all_main, 5, 1},
};

class StandinVariant : public testing::TestWithParam<variant_row> {};

TEST_P(StandinVariant, ExportsExactlyItsEntriesAndVersion) {
  const variant_row& r = GetParam();
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  HMODULE h = load(r.file);
  ASSERT_NE(h, nullptr);

  std::set<std::string> expected(r.entries.begin(), r.entries.end());
  for (const char* e : r.entries) EXPECT_NE(GetProcAddress(h, e), nullptr) << e;
  std::vector<const char*> others(std::begin(main_entries), std::end(main_entries));
  others.insert(others.end(), std::begin(oo_entries), std::end(oo_entries));
  others.insert(others.end(), std::begin(never), std::end(never));
  others.push_back("_qXfindp");
  for (const char* e : others) {
    if (!expected.count(e)) {
      EXPECT_EQ(GetProcAddress(h, e), nullptr) << e;
    }
  }

  const auto* id = reinterpret_cast<const uint8_t*>(GetProcAddress(h, version_record_export));
  if (r.major < 0) {
    EXPECT_EQ(id, nullptr);
  } else {
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id[version_record_major_offset], r.major);
    EXPECT_EQ(id[version_record_minor_offset], r.minor);
    EXPECT_EQ(id[95], 0) << "at least 96 bytes";
  }
  EXPECT_EQ(export_count(h), r.entries.size() + (r.major < 0 ? 0 : 1));

  const journal_call* a = journal_find(j, r.library, "<attach>", 0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->variant, r.variant);
  EXPECT_EQ(a->args[0], reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(a->args[1], static_cast<uint32_t>(DLL_PROCESS_ATTACH));
  EXPECT_EQ(a->thread_id, GetCurrentThreadId());
}

INSTANTIATE_TEST_SUITE_P(All, StandinVariant, testing::ValuesIn(variant_rows),
                         [](const testing::TestParamInfo<variant_row>& i) { return std::string(i.param.variant); });

// --- what a thunk records and answers ------------------------------------

enum class answer { lib_check, check_active, entry };
struct thunk_row {
  const char* name;
  const char* file;
  const char* library;
  const char* entry;
  answer from;
};
void PrintTo(const thunk_row& r, std::ostream* os) { *os << r.name; }

const thunk_row thunk_rows[] = {
    {"LibCheck", "v51s/ZUMRILS", "ZUMRILS", "qX_ld_dynlnk_lib_check", answer::lib_check},
    {"CheckActive", "v51m/ZUMRILM", "ZUMRILM", "qX_ld_dynlnk_check_active", answer::check_active},
    {"LoadLdnames", "v51s/ZUMRILS", "ZUMRILS", "qX_ld_load_ldnames", answer::entry},
    {"LibDeinit", "v40s/ZUMRILS", "ZUMRILS", "qX_ld_dynlnk_lib_deinit", answer::entry},
    {"Findp", "missing_findp_s/ZUMRILS", "ZUMRILS", "_qXfindp", answer::entry},
    {"OoProbe", "wexom/WEXOM", "WEXOM", "WEXprobe", answer::entry},
    {"OoLowerCase", "wexos/WEXOS", "WEXOS", "wexLower", answer::entry},
};

class StandinThunk : public testing::TestWithParam<thunk_row> {};

TEST_P(StandinThunk, RecordsTheCallAsFoundAndReturnsTheAnswer) {
  const thunk_row& r = GetParam();
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  j->control.lib_check_result = 0x11C4EC4;
  j->control.check_active_result = 0xAC7;
  j->control.entry_result = 0xE4721;
  const uint32_t want = r.from == answer::lib_check ? 0x11C4EC4 : r.from == answer::check_active ? 0xAC7 : 0xE4721;
  HMODULE h = load(r.file);
  ASSERT_NE(h, nullptr);
  const void* target = reinterpret_cast<const void*>(GetProcAddress(h, r.entry));
  ASSERT_NE(target, nullptr);

  reg_set in = {}, out = {};
  in.eax = 0xA0A0A0A0; in.ecx = 0xC1C1C1C1; in.edx = 0xD2D2D2D2; in.ebx = 0xB3B3B3B3;
  in.esp = 0x12345678; in.ebp = 0xEBEBEBEB; in.esi = 0x51515151; in.edi = 0xD1D1D1D1;
  const uint32_t args[8] = {1, 0x22, 0x333, 0x4444, 0x55555, 0x666666, 0x7777777, 0x88888888};
  EXPECT_EQ(call_with_registers(target, &in, &out, args, 8), want);

  ASSERT_EQ(journal_count(j, r.library, r.entry), 1);
  const journal_call& c = *journal_find(j, r.library, r.entry, 0);
  EXPECT_STREQ(c.library, r.library);
  EXPECT_EQ(c.thread_id, GetCurrentThreadId());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.args[i], args[i]) << "arg " << i;
  const uint32_t expected_regs[8] = {in.eax, in.ecx, in.edx, in.ebx, out.esp_at_call - 4, in.ebp, in.esi, in.edi};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.regs[i], expected_regs[i]) << "register " << i;
  EXPECT_EQ(c.return_address, out.return_address);
  EXPECT_NE(out.return_address, 0u);

  EXPECT_EQ(out.eax, want);
  EXPECT_EQ(out.ecx, in.ecx);
  EXPECT_EQ(out.edx, in.edx);
  EXPECT_EQ(out.ebx, in.ebx);
  EXPECT_EQ(out.ebp, in.ebp);
  EXPECT_EQ(out.esi, in.esi);
  EXPECT_EQ(out.edi, in.edi);
  EXPECT_EQ(out.esp, out.esp_at_call) << "the caller removes the arguments";
}

INSTANTIATE_TEST_SUITE_P(All, StandinThunk, testing::ValuesIn(thunk_rows),
                         [](const testing::TestParamInfo<thunk_row>& i) { return std::string(i.param.name); });

TEST(StandinThunk, WithoutAJournalAnswersTheDefaultsAndRecordsNothing) {
  HMODULE h = load("v51s/ZUMRILS");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(entry(h, "qX_ld_dynlnk_lib_check")(), 0u);
  EXPECT_EQ(entry(h, "qX_ld_dynlnk_check_active")(), 0u);
  EXPECT_EQ(entry(h, "_qXgprogchain")(), JOURNAL_DEFAULT_ENTRY_RESULT);
  journal* j = journal_create();  // too late for the loaded library
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->control.entry_result, JOURNAL_DEFAULT_ENTRY_RESULT);
  entry(h, "_qXgprogchain")();
  EXPECT_EQ(journal_size(j), 0);
}

TEST(StandinThunk, TypeCheckPutsTheFirstArgumentIntoSlotZero) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  HMODULE h = load("v51s/ZUMRILS");
  ASSERT_NE(h, nullptr);
  using typecheck = uint32_t (*)(uint32_t, uint32_t*, const uint32_t*, uint32_t, uint32_t);
  auto check = entry<typecheck>(h, "_qXgtypecheck");
  uint32_t slots[4] = {};
  const uint32_t arguments[2] = {0xB10C, 0x2222};
  check(0, slots, arguments, 0, 0);
  EXPECT_EQ(slots[0], 0xB10Cu);
  EXPECT_EQ(slots[1], 0u);
  check(0, reinterpret_cast<uint32_t*>(0x10), arguments, 0, 0);  // unusable slots are left alone
  EXPECT_EQ(journal_sequence(j, "ZUMRILS"), (std::vector<std::string>{"_qXgtypecheck", "_qXgtypecheck"}));
}

// --- attach and detach ---------------------------------------------------

TEST(StandinLifecycle, AttachAndDetachAreRecordedAndTheJournalOutlivesTheLibrary) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  HMODULE main = load("v51s/ZUMRILS");
  HMODULE oo = load("wexos/WEXOS");
  ASSERT_TRUE(main && oo);
  entry(main, "qX_ld_load_ldnames_lock")();
  entry(oo, "qX_ld_load_ldnames_unlock")();
  ASSERT_TRUE(FreeLibrary(oo));
  ASSERT_TRUE(FreeLibrary(main));
  EXPECT_EQ(GetModuleHandleA("ZUMRILS"), nullptr);

  EXPECT_EQ(journal_sequence(j, nullptr, true),
            (std::vector<std::string>{"<attach>", "<attach>", "qX_ld_load_ldnames_lock", "qX_ld_load_ldnames_unlock",
                                      "<detach>", "<detach>"}));
  for (const char* library : {"ZUMRILS", "WEXOS"}) {
    EXPECT_EQ(journal_attaches(j, library), 1) << library;
    ASSERT_EQ(journal_detaches(j, library), 1) << library;
    const journal_call* d = journal_find(j, library, "<detach>", 0);
    EXPECT_EQ(d->detach_reserved, 0u);
    EXPECT_EQ(d->args[1], static_cast<uint32_t>(DLL_PROCESS_DETACH));
  }
  EXPECT_EQ(journal_find(j, "WEXOS", "<detach>", 0)->args[0], reinterpret_cast<uintptr_t>(oo));

  HMODULE again = load("v51s/ZUMRILS");
  ASSERT_NE(again, nullptr);
  entry(again, "_qXgprogunchain")();
  EXPECT_EQ(journal_attaches(j, "ZUMRILS"), 2);
  EXPECT_EQ(journal_count(j, "ZUMRILS", "_qXgprogunchain"), 1);
}

TEST(StandinLifecycle, AttachSleepsAsLongAsAsked) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  j->control.attach_sleep_ms = 700;
  const DWORD start = GetTickCount();
  ASSERT_NE(load("v52s/ZUMRILS"), nullptr);
  EXPECT_GE(GetTickCount() - start, 560u);
}

TEST(StandinChild, DISABLED_LoadsAndExits) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(j->control.entry_result, 0xC41Du) << "answers set by the parent";
  HMODULE h = load("v51s/ZUMRILS");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(entry(h, "qX_ld_dynlnk_lib_init")(), 0xC41Du);
  const char* value = getenv("BRAXILON_CHILD_VALUE");
  EXPECT_STREQ(value ? value : "", "42");
}

TEST(StandinLifecycle, DetachAtProcessExitIsRecordedInTheChildsJournal) {
  journal_control control = {};
  control.entry_result = 0xC41D;
  control.hold_timeout_ms = JOURNAL_DEFAULT_HOLD_TIMEOUT_MS;
  const child_run run = run_child_with_journal("StandinChild.DISABLED_LoadsAndExits", &control,
                                               "BRAXILON_CHILD_VALUE", "42");
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_NE(run.log, nullptr);
  EXPECT_EQ(journal_sequence(run.log, "ZUMRILS", true),
            (std::vector<std::string>{"<attach>", "qX_ld_dynlnk_lib_init", "<detach>"}));
  const journal_call* d = journal_find(run.log, "ZUMRILS", "<detach>", 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->detach_reserved, 1u) << "the process was ending";
  EXPECT_EQ(GetEnvironmentVariableA("BRAXILON_CHILD_VALUE", nullptr, 0), 0u) << "our environment is put back";
  EXPECT_NE(run_child("StandinChild.DISABLED_LoadsAndExits"), 0) << "no answers, no variable";
}

TEST(StandinChild, DISABLED_FindsAJournalOfItsOwn) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(journal_size(j), 0) << "records of another process";
  EXPECT_EQ(j->control.entry_result, JOURNAL_DEFAULT_ENTRY_RESULT) << "answers set for another process";
  HMODULE h = load("v51s/ZUMRILS");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(entry(h, "qX_ld_dynlnk_lib_init")(), JOURNAL_DEFAULT_ENTRY_RESULT);
}

// The parent keeps a child's journal mapped after the child has ended, and
// a later process may be given the same id. Such a process gets a journal of
// its own: it reads none of the earlier one's records or answers, which stay
// as they were. The earlier journal is made here for the later child's own
// id, as its parent would have left it, named for an earlier creation time,
// before the child runs; no id has to come round, which depends on every
// other process of the Wine server.
TEST(StandinLifecycle, ALaterChildWithTheSameIdGetsAJournalOfItsOwn) {
  char self[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, self, sizeof self);
  process_start how;
  how.keep_output = false;
  how.suspended = true;
  started_process child = start_process(
      self, {"--gtest_filter=StandinChild.DISABLED_FindsAJournalOfItsOwn", "--gtest_also_run_disabled_tests"}, how);
  ASSERT_NE(child.pi.hProcess, nullptr) << child.command;
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(GetProcessTimes(child.pi.hProcess, &created, &exited, &kernel, &user));
  // The earlier process with this id ended a second before this one began.
  ULARGE_INTEGER earlier;
  earlier.LowPart = created.dwLowDateTime;
  earlier.HighPart = created.dwHighDateTime;
  earlier.QuadPart -= 10000000;
  const FILETIME earlier_time = {earlier.LowPart, earlier.HighPart};
  char name[80];
  journal_name(name, sizeof name, child.pi.dwProcessId, earlier_time);
  HANDLE left = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(journal), name);
  ASSERT_NE(left, nullptr);
  auto* earlier_log = static_cast<journal*>(MapViewOfFile(left, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(journal)));
  ASSERT_NE(earlier_log, nullptr);
  journal_set_defaults(earlier_log);
  earlier_log->control.entry_result = 0xC41D;
  const std::vector<std::string> records = {"<attach>", "qX_ld_dynlnk_lib_init", "<detach>"};
  for (const std::string& entry : records) {
    journal_call* c = journal_take_slot(earlier_log);
    ASSERT_NE(c, nullptr);
    strcpy(c->library, "ZUMRILS");
    strcpy(c->entry, entry.c_str());
    c->filled = 1;
  }

  journal* later_log = journal_create_for(child.pi.hProcess);
  ASSERT_NE(later_log, nullptr);
  resume_process(child);
  const process_run run = wait_for_process(child, 60000);
  ASSERT_TRUE(run.ran);
  EXPECT_EQ(run.code, 0u) << "the later child read the earlier one's journal";
  EXPECT_EQ(journal_sequence(later_log, nullptr, true), records);
  EXPECT_EQ(later_log->control.entry_result, JOURNAL_DEFAULT_ENTRY_RESULT);
  EXPECT_EQ(journal_sequence(earlier_log, nullptr, true), records) << "the earlier child's journal changed";
  EXPECT_EQ(earlier_log->control.entry_result, 0xC41Du);
  UnmapViewOfFile(earlier_log);
  CloseHandle(left);
}

// --- the loader-names lock and the gate -----------------------------------

// A second thread waits at the lock (or gate) until this thread lets it go;
// `past` turns true once it got through.
void expect_waits_until(std::atomic<bool>& past, const std::function<void()>& let_go) {
  Sleep(200);
  EXPECT_FALSE(past.load()) << "the second thread did not wait";
  let_go();
}

TEST(StandinLock, LoaderNamesLockIsSharedByTheLibrariesAndRecursive) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  HMODULE main = load("v51s/ZUMRILS");
  HMODULE oo = load("wexom/WEXOM");
  ASSERT_TRUE(main && oo);
  auto lock = entry(main, "qX_ld_load_ldnames_lock");
  auto unlock_main = entry(main, "qX_ld_load_ldnames_unlock");
  auto unlock_oo = entry(oo, "qX_ld_load_ldnames_unlock");

  lock();
  lock();
  unlock_main();
  std::atomic<bool> past{false};
  std::thread other([&] {
    lock();
    past = true;
    unlock_main();
  });
  expect_waits_until(past, [&] { unlock_oo(); });
  other.join();
  EXPECT_TRUE(past.load());
  EXPECT_EQ(j->ldnames_owner, 0);
}

TEST(StandinLock, GateHoldsCallersUntilEnoughHaveArrived) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  strcpy(j->control.hold_entry, "WEXprobe");
  j->control.hold_count = 2;
  HMODULE oo = load("wexos/WEXOS");
  ASSERT_NE(oo, nullptr);
  auto probe = entry(oo, "WEXprobe");
  std::atomic<bool> past{false};
  std::thread other([&] {
    probe();
    past = true;
  });
  expect_waits_until(past, [&] { EXPECT_EQ(probe(), JOURNAL_DEFAULT_ENTRY_RESULT); });
  other.join();
  EXPECT_TRUE(past.load());
  probe();  // past the count: no wait
  EXPECT_EQ(journal_count(j, "WEXOS", "WEXprobe"), 3);
}

}  // namespace
