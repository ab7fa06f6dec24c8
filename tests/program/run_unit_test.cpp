// The first-call run-unit initialisation, through the program's entries
// and called directly: the run-time calls of the first call and of later
// ones, in order, with their arguments; the module handle; the descriptor
// flag that asks for it; and two threads making their first calls at once.
#include <atomic>
#include <cstring>
#include <thread>
#include "program_harness.h"
#include "program/first_call.h"

namespace {

// Counts the calls of registration_hook made from init_run_unit: the call
// instruction there is pointed at counting_hook.
std::atomic<int> hook_calls{0};
// The patched call in init_run_unit lands here instead of in registration_hook, so the hook's own
// body does not run from there.
extern "C" uint32_t counting_hook() {
  ++hook_calls;
  return 0;
}

// Scans the first 512 bytes of init_run_unit for a relative call to registration_hook and rewrites
// its displacement. It patches the first match and stops, and it must run before the first call
// into the program, or that call goes uncounted.
void count_registration_hook(const program_fixture& f) {
  auto* code = f.bytes("init_run_unit");
  const uint32_t hook = f.address("registration_hook");
  for (int i = 0; i < 512; ++i) {
    // 0xE8 can also be a byte inside another instruction, so a match counts only if the target
    // worked out below is the hook.
    if (code[i] != 0xE8) continue;
    int32_t d;
    memcpy(&d, code + i + 1, 4);
    // The displacement counts from the end of the 5-byte call, and unsigned wrap-around covers
    // targets behind it. With the call at 0x1000 and the hook at 0x0F00, d is -0x105, and 0x1005 +
    // 0xFFFFFEFB gives 0x0F00.
    if (as_address(code + i + 5) + static_cast<uint32_t>(d) != hook) continue;
    DWORD old;
    // Execute access stays on while writing, since other code may share the page.
    ASSERT_TRUE(VirtualProtect(code + i, 5, PAGE_EXECUTE_READWRITE, &old));
    d = static_cast<int32_t>(as_address(reinterpret_cast<const void*>(&counting_hook)) - as_address(code + i + 5));
    memcpy(code + i + 1, &d, 4);
    VirtualProtect(code + i, 5, old, &old);
    FlushInstructionCache(GetCurrentProcess(), code + i, 5);
    return;
  }
  // A fatal failure leaves only this helper; the calling test runs on.
  FAIL() << "init_run_unit does not call registration_hook";
}

const std::vector<std::string> registration = {"qX_ld_load_ldnames_lock", "qX_ld_load_ldnames",
                                               "qX_ld_load_ldnames_unlock"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The entry expected last is BRAXILON even when the program was entered through its alternate
// entry.
void expect_seven_values(const program_fixture& f, const journal_call* c) {
  const uint32_t want[7] = {f.address("program_descriptor"), f.address("working_data"), 732, 0,
                            f.address("init_template"), 32, f.address("BRAXILON")};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(c->args[i], want[i]) << "argument " << i + 1;
}

struct first_call_row {
  const char* name;
  bool main_entry;
  // 0 makes qX_ld_dynlnk_lib_init follow the check; the rows try 1 and 7 as answers that leave it
  // out.
  uint32_t lib_check_answer;
  bool without_handle;  // module_handle is 0 at the first call
  std::vector<std::string> first;  // the run-time calls of the first call
};
void PrintTo(const first_call_row& r, std::ostream* os) { *os << r.name; }

const std::vector<std::string> body_main = {"_qXgtypecheck", "_qXgprogchain", "_qXgprogunchain"};
const std::vector<std::string> body_alternate = {"_qXgtypecheck", "_qXgprogchain", "_qXgprogcheckexit",
                                                 "_qXgprogunchain"};

// The rows copy the vectors above while they are initialised, so those definitions must stay ahead
// of this table. The first row expects 9 names (2 + 3 + 1 + 3); NoModuleHandle expects 7, as both
// the check and the init drop out.
const first_call_row first_call_rows[] = {
    {"ModuleNotYetInitialised", true, 0, false,
     joined({{"qX_ld_dynlnk_lib_check", "qX_ld_dynlnk_lib_init"}, registration, {"_qXginitdat_dll"}, body_main})},
    {"ModuleInitialised", true, 1, false,
     joined({{"qX_ld_dynlnk_lib_check"}, registration, {"_qXginitdat_dll"}, body_main})},
    {"NoModuleHandle", true, 0, true, joined({registration, {"_qXginitdat_dll"}, body_main})},
    {"AlternateFirst", false, 0, false,
     joined({{"qX_ld_dynlnk_lib_check", "qX_ld_dynlnk_lib_init"}, registration, {"_qXginitdat_dll"},
             body_alternate})},
    {"AlternateFirstModuleInitialised", false, 7, false,
     joined({{"qX_ld_dynlnk_lib_check"}, registration, {"_qXginitdat_dll"}, body_alternate})},
};

class FirstCall : public testing::TestWithParam<first_call_row> {};

// Makes three calls on one loaded program: call 0 must give the row's full sequence, calls 1 and 2
// just _qXginitdat_dll and the body.
TEST_P(FirstCall, RegistersOnceThenOnlyInitialisesTheData) {
  const first_call_row& row = GetParam();
  program_fixture f;
  f.log->control.lib_check_result = row.lib_check_answer;
  count_registration_hook(f);
  if (row.without_handle) f.m.var<HMODULE>("module_handle") = nullptr;
  EXPECT_EQ(f.m.var<uint32_t>("run_unit_ready"), 0u);
  const void* entry = row.main_entry ? f.braxilon() : f.alternate();
  const auto& body = row.main_entry ? body_main : body_alternate;

  for (int call = 0; call < 3; ++call) {
    // Without this, f.sequence() would still hold the calls of the previous round.
    journal_clear(f.log);
    uint8_t block[16] = {};
    const caller_result r = call_program(call == 1 ? caller_marker_ahead : caller_plain, entry, block);
    EXPECT_EQ(r.eax, 0u) << "call " << call;
    // The stack pointer must come back as it was at the call, whichever caller was used.
    EXPECT_EQ(r.esp, r.esp_at_call) << "call " << call;
    EXPECT_EQ(f.sequence(), call == 0 ? row.first : joined({{"_qXginitdat_dll"}, body})) << "call " << call;
    // The order braxilon-explain binds in is this first call's.
    if (call == 0 && row.main_entry && row.lib_check_answer == 0 && !row.without_handle) {
      EXPECT_EQ(f.sequence(), std::vector<std::string>(std::begin(first_call_entries), std::end(first_call_entries)));
    }
    EXPECT_EQ(f.m.var<uint32_t>("run_unit_ready"), 1u);
    const auto initdat = f.calls("_qXginitdat_dll");
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(initdat.size(), 1u) << "call " << call;
    expect_seven_values(f, initdat[0]);
    // The checks below concern registration calls, which later rounds do not make.
    if (call > 0) continue;

    // With no handle, the expected sequence has neither call, so both loops below run zero times.
    const uint32_t handle = row.without_handle ? 0 : as_address(f.m.handle);
    for (const journal_call* c : f.calls("qX_ld_dynlnk_lib_check")) EXPECT_EQ(c->args[0], handle);
    for (const journal_call* c : f.calls("qX_ld_dynlnk_lib_init")) {
      EXPECT_EQ(c->args[0], handle);
      EXPECT_EQ(c->args[1], 1u);
    }
    const auto ldnames = f.calls("qX_ld_load_ldnames");
    ASSERT_EQ(ldnames.size(), 1u);
    const uint32_t table = f.address("loader_names_table");
    EXPECT_EQ(ldnames[0]->args[0], table);
    const uint8_t* seen = record_copy_bytes(record_copies_of(f.copies, f.log, ldnames[0]), 0, table, 67);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen[0], 0) << "the table as emptied at attach";
    EXPECT_EQ(seen[66], 0);
  }
  // Checked after the loop, so it covers all three calls.
  EXPECT_EQ(hook_calls.load(), 1);
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, FirstCall, testing::ValuesIn(first_call_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InitOnCall, ClearedSkipsTheRunUnit) {
  program_fixture f;
  auto* flags = f.bytes("program_descriptor") + 48;
  DWORD old;
  // The flag byte is changed in the loaded image, which may be mapped read-only.
  ASSERT_TRUE(VirtualProtect(flags, 1, PAGE_READWRITE, &old));
  *flags &= static_cast<uint8_t>(~0x08);
  for (int call = 0; call < 2; ++call) {
    journal_clear(f.log);
    uint8_t block[16] = {};
    const caller_result r = call_program(caller_plain, f.braxilon(), block);
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(block[5], 4);
    EXPECT_EQ(f.sequence(), body_main) << "call " << call;
  }
  // Still 0 after two complete calls, so the run-unit path was never finished.
  EXPECT_EQ(f.m.var<uint32_t>("run_unit_ready"), 0u);
  const journal_call* pc = f.calls("_qXgprogchain").at(0);
  EXPECT_EQ(f.seen(pc, 0, f.address("chain_record") + 8), f.address("program_descriptor"));
  // The chain record lies 72 bytes into the frame header, so offset 20 is 52 bytes below the
  // address passed and within the 128 bytes copied below it.
  EXPECT_EQ(f.seen(pc, 0, f.address("frame_header") + 20), f.address("working_data"));
}

// init_run_unit itself, from two threads that both find the module
// unregistered: the stand-in holds both in qX_ld_dynlnk_lib_check until
// the other has arrived too.
using init_fn = uint32_t (*)(const void*, void*, uint32_t, uint32_t, const void*, uint32_t, const void*);

TEST(InitRunUnit, TwoThreadsRegisterOnce) {
  program_fixture f;
  count_registration_hook(f);
  strcpy(f.log->control.hold_entry, "qX_ld_dynlnk_lib_check");
  // The first thread to arrive waits until the second raises the count to 2, or until the hold
  // times out.
  f.log->control.hold_count = 2;
  f.log->control.entry_result = 0x5EED;
  // Calling the function directly bypasses the descriptor flag and the program body, so no body
  // calls are expected.
  const auto init = reinterpret_cast<init_fn>(f.m.symbol("init_run_unit"));
  const void* descriptor = f.m.symbol("program_descriptor");
  void* working = f.m.symbol("working_data");
  const void* templ = f.m.symbol("init_template");
  const void* entry = f.braxilon();
  uint32_t results[2] = {};
  // Each thread writes its own element of results, and both are joined before either is read.
  std::thread a([&] { results[0] = init(descriptor, working, 732, 0, templ, 32, entry); });
  std::thread b([&] { results[1] = init(descriptor, working, 732, 0, templ, 32, entry); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], 0x5EEDu) << "what _qXginitdat_dll returns";
  EXPECT_EQ(results[1], 0x5EEDu);
  EXPECT_EQ(f.calls("qX_ld_dynlnk_lib_check").size(), 2u) << "both found the module unregistered";
  EXPECT_EQ(f.calls("qX_ld_dynlnk_lib_init").size(), 2u);
  EXPECT_EQ(f.calls("qX_ld_load_ldnames_lock").size(), 2u);
  EXPECT_EQ(f.calls("qX_ld_load_ldnames_unlock").size(), 2u);
  // Both threads take the lock, but the names load once: whichever enters second must find the
  // work done.
  EXPECT_EQ(f.calls("qX_ld_load_ldnames").size(), 1u);
  EXPECT_EQ(hook_calls.load(), 1);
  const auto initdat = f.calls("_qXginitdat_dll");
  ASSERT_EQ(initdat.size(), 2u);
  for (const journal_call* c : initdat) expect_seven_values(f, c);
  // Two calls from one thread would also satisfy the count above, so the thread ids must differ.
  EXPECT_NE(initdat[0]->thread_id, initdat[1]->thread_id);
  EXPECT_EQ(f.m.var<uint32_t>("run_unit_ready"), 1u);
}

}  // namespace
