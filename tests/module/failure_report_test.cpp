// The binding failure report end to end: each case binds in a child process
// of its own, which shows its message box (captured through the module's
// MessageBoxA import) and ends; the parent checks the text, caption and
// style, that one box was shown, and the exit code.
#include <gtest/gtest.h>
#include "support/failure_texts.h"
#include "support/harness.h"
#include "support/recorders.h"
#include "support/watchpoints.h"
#include <cstdio>
#include <thread>

namespace {

using entry1 = uint32_t (*)(uint32_t);

const void* slot_of(const module_under_test& m) {
  uint32_t slot;
  memcpy(&slot, m.stub("_qXgtypecheck") + 2, 4);
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(slot));
}

void install_runtime(registry_sandbox& sandbox, const char* version_key, const std::string& bin) {
  const std::string product = "Software\\Talverin\\Quillmere\\";
  sandbox.set(product + version_key + "\\COBOL", "Version", REG_SZ, sz("5.1"));
  sandbox.set(product + version_key + "\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz(expand_folders(bin)));
}

// The child: sets up the scenario named by BRAXILON_SCENARIO and makes the
// call that cannot be bound. It never returns from that call.
TEST(FailureReport, DISABLED_Child) {
  char scenario[64] = "";
  GetEnvironmentVariableA("BRAXILON_SCENARIO", scenario, sizeof scenario);
  const std::string s = scenario;
  journal_create();
  registry_sandbox sandbox;
  if (s == "loaded40") LoadLibraryA((build_path("tests/rt/v40s") + "\\ZUMRILS.DLL").c_str());
  if (s == "registry40") install_runtime(sandbox, "5.1", "{v40s}");
  if (s == "registry40default") {
    sandbox.set("Software\\Talverin\\Quillmere", "DefaultVersion", REG_SZ, sz("6.0"));
    install_runtime(sandbox, "6.0", "{v40s}");
  }
  if (s == "binnothing") install_runtime(sandbox, "5.1", "{none_a};{none_b}");
  if (s == "missing51") use_runtime({"missing_s"});
  if (s == "wexomissing") use_runtime({"v51s", "wexos"});
  if (s == "wexonotloaded") use_runtime({"v51s"});
  module_under_test m = load_module();
  install_recorders(m);
  if (s == "missing51") {
    reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);
    reinterpret_cast<entry1>(m.stub("qX_ld_load_ldnames_unlock"))(0);
  } else if (s == "wexomissing" || s == "wexonotloaded") {
    reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);
    reinterpret_cast<entry1>(make_test_stub(slot_of(m), "WEXOmissing"))(0);
  } else {
    reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"))(0);
  }
  ExitProcess(3);  // not reached: the report ends the process
}

using failure_text::head;
using failure_text::needs_main;
using failure_text::needs_oo;
using failure_text::not_found;

struct report_row {
  const char* scenario;
  std::string text;  // "{path}" stands for the main library's file at the time of the box
};
void PrintTo(const report_row& r, std::ostream* os) { *os << r.scenario; }

class FailureReportText : public testing::TestWithParam<report_row> {};

TEST_P(FailureReportText, OneBoxThenExitMinusOne) {
  const report_row& r = GetParam();
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string log = std::string(temp) + "braxilon-boxes-" + std::to_string(GetCurrentProcessId()) + ".log";
  DeleteFileA(log.c_str());
  SetEnvironmentVariableA("BRAXILON_BOX_LOG", log.c_str());
  EXPECT_EQ(run_child("FailureReport.DISABLED_Child", "BRAXILON_SCENARIO", r.scenario), -1);
  const std::vector<message_box> boxes = read_box_log(log);
  DeleteFileA(log.c_str());
  ASSERT_EQ(boxes.size(), 1u) << "one box per process, the detach at exit included";
  const message_box& box = boxes[0];
  EXPECT_EQ(box.caption, "Talverin Dynamic Binding");
  EXPECT_EQ(box.style, 0x210010u);
  EXPECT_EQ(box.owner, nullptr);
  std::string want = r.text;
  const size_t at = want.find("{path}");
  if (at != std::string::npos) {
    ASSERT_FALSE(box.rts_file.empty());
    want.replace(at, 6, box.rts_file);
  }
  EXPECT_EQ(box.text, want);
}

const report_row report_rows[] = {
    {"none", failure_text::none("qX_ld_dynlnk_lib_check")},
    {"loaded40", failure_text::loaded40("qX_ld_dynlnk_lib_check")},
    {"registry40", failure_text::registry40("qX_ld_dynlnk_lib_check")},
    {"registry40default", std::string(head) + "qX_ld_dynlnk_lib_check\n\n"
                              "An attempt was made to bind to a run-time library for Quillmere version 6.0 (using "
                              "the default installed version) but that library is version 4.0 and does not meet the "
                              "necessary dynamic binding requirements\n" + needs_main},
    {"binnothing", std::string(head) + "qX_ld_dynlnk_lib_check\n\n"
                       "An attempt was made to bind to a run-time library for Quillmere version 5.1 (using the "
                       "defined binding version) but the library could not be found\n" + needs_main},
    {"missing51", failure_text::missing51("qX_ld_load_ldnames_unlock")},
    {"wexomissing", std::string(head) + "WEXOmissing\n\n" + not_found +
                        "\nThe run-time library is already loaded from {path}\n" + needs_oo},
    {"wexonotloaded", std::string(head) + "WEXOmissing\n\n"
                          "An attempt was made to bind to a run-time library for Quillmere (on the system path) but "
                          "the library could not be found or the product was not installed correctly\n" + needs_oo},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, FailureReportText, testing::ValuesIn(report_rows),
                         [](const auto& info) { return std::string(info.param.scenario); });

// A detach whose de-initialisation cannot be bound shows the message once,
// comes back through the recovery point, and the process goes on.
TEST(FailureReport, DetachShowsItOnceAndGoesOn) {
  module_under_test m = load_module();
  install_recorders(m);
  ASSERT_TRUE(FreeLibrary(m.handle));
  EXPECT_EQ(GetModuleHandleA("braxilon.dll"), nullptr);
  const std::vector<message_box> boxes = recorded().boxes;
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind(std::string(head) + "qX_ld_dynlnk_lib_deinit\n", 0), 0u) << boxes[0].text;
}

// ---- the box and other failing threads --------------------------------------

// The child's message box, in place of the module's MessageBoxA import: it
// notes "up" and "down" with the thread in the file named by
// BRAXILON_BOX_TRACE and stays up for 2 s, as a person reading it would.
HANDLE box_up = nullptr;
int WINAPI held_box(HWND, LPCSTR, LPCSTR, UINT) {
  char trace[MAX_PATH] = "";
  GetEnvironmentVariableA("BRAXILON_BOX_TRACE", trace, sizeof trace);
  const auto note = [&](const char* what) {
    if (FILE* f = fopen(trace, "a")) {
      fprintf(f, "%s %lu\n", what, static_cast<unsigned long>(GetCurrentThreadId()));
      fclose(f);
    }
  };
  note("up");
  SetEvent(box_up);
  Sleep(2000);
  note("down");
  return IDOK;
}

DWORD WINAPI call_failing(void* stub) {
  reinterpret_cast<entry1>(stub)(0);
  return 0;  // not reached: the report ends the process
}

// The child: nothing installed, the box replaced. "held": thread A's box is
// up when thread B fails 200 ms later. "together": A is stopped right after
// its first access of report_shown (a read-write watchpoint), B fails
// meanwhile, then A goes on. Never returns: the report ends the process.
TEST(FailureBox, DISABLED_Child) {
  char scenario[32] = "";
  GetEnvironmentVariableA("BRAXILON_SCENARIO", scenario, sizeof scenario);
  registry_sandbox sandbox;
  module_under_test m = load_module();
  box_up = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(replace_import(m.handle, "USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&held_box)), nullptr);
  uint8_t* a_stub = m.stub("qX_ld_dynlnk_lib_check");
  uint8_t* b_stub = m.stub("qX_ld_load_ldnames");
  HANDLE a = nullptr;
  if (strcmp(scenario, "held") == 0) {
    a = CreateThread(nullptr, 0, call_failing, a_stub, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(box_up, 10000), WAIT_OBJECT_0);
    Sleep(200);
    CreateThread(nullptr, 0, call_failing, b_stub, 0, nullptr);
  } else {
    traps.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    traps.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    a = start_watched(call_failing, a_stub, {{m.symbol("report_shown"), 1, true}});
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(WaitForSingleObject(traps.held, 10000), WAIT_OBJECT_0);
    CreateThread(nullptr, 0, call_failing, b_stub, 0, nullptr);
    Sleep(500);
    SetEvent(traps.go);
  }
  WaitForSingleObject(a, 20000);
  ExitProcess(3);  // not reached
}

std::vector<std::string> box_trace(const char* scenario) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string trace = std::string(temp) + "braxilon-box-trace-" + std::to_string(GetCurrentProcessId());
  DeleteFileA(trace.c_str());
  SetEnvironmentVariableA("BRAXILON_BOX_TRACE", trace.c_str());
  EXPECT_EQ(run_child("FailureBox.DISABLED_Child", "BRAXILON_SCENARIO", scenario, 30000), -1);
  std::vector<std::string> lines;
  if (FILE* f = fopen(trace.c_str(), "r")) {
    char what[16];
    unsigned long thread;
    while (fscanf(f, "%15s %lu", what, &thread) == 2) lines.push_back(what);
    fclose(f);
  }
  DeleteFileA(trace.c_str());
  return lines;
}

// A second thread's failure waits for the box: the process ends only once
// the box is dismissed, with -1.
TEST(FailureBox, StaysUntilDismissedWhenAnotherThreadFails) {
  EXPECT_EQ(box_trace("held"), (std::vector<std::string>{"up", "down"}));
}

// Two threads that fail at the same moment show one box between them.
TEST(FailureBox, TwoThreadsFailingTogetherShowOneBox) {
  EXPECT_EQ(box_trace("together"), (std::vector<std::string>{"up", "down"}));
}

// A second failure in the same process shows nothing and goes straight on.
TEST(FailureReport, SecondFailureShowsNoBox) {
  module_under_test m = load_module();
  install_recorders(m);
  const auto call = [](const void* stub) { reinterpret_cast<entry1>(const_cast<void*>(stub))(0); };
  EXPECT_TRUE(call_reaching_failure(m, call, m.stub("qX_ld_dynlnk_lib_check")));
  EXPECT_TRUE(call_reaching_failure(m, call, m.stub("qX_ld_load_ldnames")));
  EXPECT_TRUE(call_reaching_failure(m, call, m.stub("qX_ld_dynlnk_lib_check")));
  EXPECT_EQ(recorded().boxes.size(), 1u);
  EXPECT_EQ(m.var<uint8_t>("report_shown"), 1);
}

}  // namespace
