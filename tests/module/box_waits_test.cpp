// The failure box and the arrivals that cannot wait for it, with the real
// box under the X display: each row's child (nothing installed, so every
// entry fails) does what a host may do from a library's entry point, an
// atexit function or a window callback; this process watches the child's
// boxes, reads them, dismisses them as a person would, and ends the child
// when it hangs, which fails the row.
#include <gtest/gtest.h>
#include <cstdlib>
#include "module/failure_texts.h"
#include "module/harness.h"
#include "support/screenshot.h"

namespace {

using entry1 = uint32_t (*)(uint32_t);
using box_fn = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);

// The child's state, set before any thread or entry point uses it.
struct box_child {
  std::string scenario;
  entry1 first = nullptr;   // qX_ld_dynlnk_lib_check: thread A's call, which takes the report
  entry1 second = nullptr;  // qX_ld_load_ldnames: the later failing call
  DWORD a_id = 0;
  HANDLE a_at_box = nullptr, lock_taken = nullptr;
} child;

bool is(const char* scenario) { return child.scenario == scenario; }

// In place of the module's MessageBoxA: thread A's box, the real one, is
// made to start only once the main thread holds the loader lock.
int WINAPI box_after_the_lock_is_taken(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  if (GetCurrentThreadId() == child.a_id) {
    SetEvent(child.a_at_box);
    WaitForSingleObject(child.lock_taken, 10000);
  }
  return MessageBoxA(owner, text, caption, style);
}

void CALLBACK second_failure_on_timer(HWND, UINT, UINT_PTR id, DWORD) {
  if (!is("RepeatingTimerOnTheBoxsThread")) KillTimer(nullptr, id);
  child.second(0);
}

DWORD WINAPI thread_a(void*) {
  if (is("TimerOnTheBoxsThread") || is("RepeatingTimerOnTheBoxsThread"))
    SetTimer(nullptr, 0, 300, second_failure_on_timer);
  child.first(0);
  return 0;  // not reached: the report ends the process
}

void host_calls_second(DWORD reason, void* reserved) {
  const bool at_exit = reason == DLL_PROCESS_DETACH && reserved;
  if (reason == DLL_PROCESS_ATTACH && is("AttachWhileTheBoxWaitsForTheLoaderLock")) SetEvent(child.lock_taken);
  if ((reason == DLL_PROCESS_ATTACH && !is("ExitWhileTheBoxIsUp")) || (at_exit && is("ExitWhileTheBoxIsUp")))
    child.second(0);
}

// A plug-in unloaded by a static destructor loads a library at exit.
void load_at_exit() { LoadLibraryA(build_path("tests/hosts/host_hook.dll").c_str()); }

// The watching parent's event, set once it has read a box of this process.
std::string box_seen_name(DWORD parent) { return "Local\\braxilon-box-seen-" + std::to_string(parent); }

void wait_until_the_box_is_seen() {
  char parent[16] = "";
  GetEnvironmentVariableA("BRAXILON_PARENT", parent, sizeof parent);
  HANDLE seen = OpenEventA(SYNCHRONIZE, FALSE, box_seen_name(strtoul(parent, nullptr, 10)).c_str());
  WaitForSingleObject(seen, 20000);
}

// The child: never returns; the report ends the process.
TEST(BoxWaits, DISABLED_Child) {
  char scenario[64] = "";
  GetEnvironmentVariableA("BRAXILON_SCENARIO", scenario, sizeof scenario);
  child.scenario = scenario;
  registry_sandbox sandbox;
  module_under_test m = load_module();
  child.first = reinterpret_cast<entry1>(m.stub("qX_ld_dynlnk_lib_check"));
  child.second = reinterpret_cast<entry1>(m.stub("qX_ld_load_ldnames"));
  child.a_at_box = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  child.lock_taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (is("AttachAfterAnEarlierDialog")) {
    MessageBoxA(nullptr, "earlier", "earlier", MB_OK);
    child.scenario = "AttachWhileTheBoxWaitsForTheLoaderLock";
  }
  if (is("AttachWhileTheBoxWaitsForTheLoaderLock"))
    replace_import(m.handle, "USER32.dll", "MessageBoxA", reinterpret_cast<void*>(&box_after_the_lock_is_taken));
  if (is("AttachWhileTheBoxIsUpAndAnAtexitLoads")) atexit(load_at_exit);
  set_host_hook(host_calls_second);
  CreateThread(nullptr, 0, thread_a, nullptr, 0, &child.a_id);
  if (is("TimerOnTheBoxsThread") || is("RepeatingTimerOnTheBoxsThread")) Sleep(INFINITE);
  if (is("AttachWhileTheBoxWaitsForTheLoaderLock"))
    WaitForSingleObject(child.a_at_box, 20000);
  else
    wait_until_the_box_is_seen();
  load_host_hook();
  ExitProcess(7);  // ExitWhileTheBoxIsUp; elsewhere not reached
}

struct box_row {
  const char* scenario;
  size_t boxes;        // the module's boxes seen, each with the first failure's report
  int most_at_once;
  int dismissed;       // of the module's boxes
  DWORD dismiss_after_ms;
  bool earlier_dialog = false;  // the child's own box "earlier" comes first, and is dismissed
};
void PrintTo(const box_row& r, std::ostream* os) { *os << r.scenario; }

const box_row box_rows[] = {
    // A's box cannot appear while the attach holds the loader lock: the
    // attach shows the report, and its end ends A's wait for the lock.
    {"AttachWhileTheBoxWaitsForTheLoaderLock", 1, 1, 1, 500},
    // The same once the window libraries are loaded: A's box still waits.
    {"AttachAfterAnEarlierDialog", 1, 1, 1, 500, true},
    // A's box is up: the attach shows it again. A, dismissed first, runs
    // exit, whose atexit function waits for the loader lock; the attach's
    // ExitProcess, once its box is dismissed, needs only that lock.
    {"AttachWhileTheBoxIsUpAndAnAtexitLoads", 2, 2, 2, 500},
    // The timer's call on A, inside the box's modal loop, shows it again.
    {"TimerOnTheBoxsThread", 2, 2, 2, 1000},
    // A third call there can neither wait nor show it a third time: it ends
    // the process at once, before the boxes are dismissed.
    {"RepeatingTimerOnTheBoxsThread", 2, 2, 0, 2000},
    // ExitProcess(7) with A's box up, never dismissed: the host library's
    // detach, before the module's, ends the process at once.
    {"ExitWhileTheBoxIsUp", 1, 1, 0, never_dismiss},
};

class BoxWaits : public testing::TestWithParam<box_row> {};

TEST_P(BoxWaits, EndsWithMinusOne) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test scripts start Xvfb)";
  const box_row& r = GetParam();
  HANDLE seen = CreateEventA(nullptr, TRUE, FALSE, box_seen_name(GetCurrentProcessId()).c_str());
  SetEnvironmentVariableA("BRAXILON_PARENT", std::to_string(GetCurrentProcessId()).c_str());
  const started_child c = start_child_running("BoxWaits.DISABLED_Child", "BRAXILON_SCENARIO", r.scenario);
  ASSERT_NE(c.process, nullptr);
  const box_watch w = watch_boxes(c.process, c.process_id, 30000, r.dismiss_after_ms, seen);
  CloseHandle(c.process);
  CloseHandle(seen);
  printf("%s: %zu boxes (%d at once), %d dismissed, ended %s with %d after %lu ms\n", r.scenario, w.texts.size(),
         w.most_at_once, w.dismissed, w.ended ? "itself" : "by the watch", w.exit_code,
         static_cast<unsigned long>(w.ms));
  ASSERT_TRUE(w.ended) << "the child hung: ended after 30 s";
  EXPECT_EQ(w.exit_code, -1);
  std::vector<std::string> texts = w.texts;
  if (r.earlier_dialog) {
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "earlier");
    texts.erase(texts.begin());
  }
  EXPECT_EQ(texts.size(), r.boxes);
  for (const std::string& text : texts) EXPECT_EQ(text, failure_text::none("qX_ld_dynlnk_lib_check"));
  EXPECT_EQ(w.most_at_once, r.most_at_once);
  EXPECT_EQ(w.dismissed, r.dismissed + (r.earlier_dialog ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Rows, BoxWaits, testing::ValuesIn(box_rows),
                         [](const auto& info) { return std::string(info.param.scenario); });

}  // namespace
