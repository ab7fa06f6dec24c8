// The failure box and the arrivals that cannot wait for it, with the real
// box under the X display: each row's child (nothing installed, so every
// entry fails) does what a host may do from a library's entry point, an
// atexit function, a window callback or its clean-up after a quit message;
// this process watches the child's boxes, reads them, dismisses them as a
// person would, and ends the child when it hangs, which fails the row.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include "binding/binding_state.h"
#include "support/failure_texts.h"
#include "support/harness.h"
#include "support/watchpoints.h"
#include "support/screenshot.h"

namespace {

using entry1 = uint32_t (*)(uint32_t);

constexpr char first_entry[] = "qX_ld_dynlnk_lib_check";  // thread A's call, which takes the report
constexpr char second_entry[] = "qX_ld_load_ldnames";     // the later failing call

// The child's state, set before any thread or entry point uses it.
struct box_child {
  std::string scenario;
  entry1 first = nullptr;
  entry1 second = nullptr;
  volatile LONG* box_stage = nullptr;  // the module's
  DWORD a_id = 0;
  HANDLE a_at_box = nullptr, lock_taken = nullptr, a_go = nullptr, in_atexit = nullptr;
  HANDLE workers[2] = {};
  int worker_count = 0;
  char mark[MAX_PATH] = "";       // the file the host's atexit function writes
  char box_calls[MAX_PATH] = "";  // the file that notes each of the module's MessageBoxA calls
} child;

bool is(const char* scenario) { return child.scenario == scenario; }

DWORD env_number(const char* name) {
  char text[16] = "";
  GetEnvironmentVariableA(name, text, sizeof text);
  return strtoul(text, nullptr, 10);
}

// Until the module's box is up (its modal loop runs), at most 20 s.
void wait_for_box_up() {
  for (int i = 0; i < 20000 && *child.box_stage != box_up; ++i) Sleep(1);
}

// Notes a MessageBoxA call of the module's for the parent, which counts
// them: a box that cannot appear is called all the same.
void note_box_call() {
  if (FILE* f = fopen(child.box_calls, "a")) {
    fprintf(f, "%lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    fclose(f);
  }
}

// In place of the module's MessageBoxA: the real box, its call noted.
int WINAPI noted_box(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  note_box_call();
  return MessageBoxA(owner, text, caption, style);
}

// The same, but thread A's box is made to start only once the main thread
// holds the loader lock.
int WINAPI box_after_the_lock_is_taken(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  note_box_call();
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
  if (is("QuitPostedOnTheFailingThread")) PostQuitMessage(5);
  if (child.a_go) WaitForSingleObject(child.a_go, 20000);
  child.first(0);
  return 0;  // not reached: the report ends the process
}

// Held by its watchpoint in the middle of composing the report until the
// attach's box is up.
DWORD WINAPI a_released_once_the_box_is_up(void*) {
  wait_for_box_up();
  SetEvent(traps.go);
  return 0;
}

void host_calls_second(DWORD reason, void* reserved) {
  const bool at_exit = reason == DLL_PROCESS_DETACH && reserved;
  if (reason == DLL_PROCESS_ATTACH && (is("AttachWhileTheBoxStarts") || is("AttachAfterAnEarlierDialog")))
    SetEvent(child.lock_taken);
  if ((reason == DLL_PROCESS_ATTACH && !is("ExitWhileTheBoxIsUp")) || (at_exit && is("ExitWhileTheBoxIsUp")))
    child.second(0);
}

// A plug-in unloaded by a static destructor loads a library at exit.
void load_at_exit() { LoadLibraryA(build_path("tests/hosts/host_hook.dll").c_str()); }

// Fails once the box of the main thread's guarded call is up.
DWORD WINAPI fails_once_the_box_is_up(void*) {
  wait_for_box_up();
  child.second(0);
  return 0;  // not reached
}

// The host's clean-up joins its workers, which fail meanwhile.
DWORD WINAPI worker_fails_in_the_atexit(void*) {
  WaitForSingleObject(child.in_atexit, 20000);
  child.first(0);
  return 0;  // not reached
}
void join_workers() {
  SetEvent(child.in_atexit);
  WaitForMultipleObjects(child.worker_count, child.workers, TRUE, INFINITE);
}

// The host's own clean-up, which exit runs.
void mark_atexit() {
  if (FILE* f = fopen(child.mark, "w")) {
    fputs("atexit", f);
    fclose(f);
  }
}

// The watching parent's event, set once it has read a box of this process.
std::string box_seen_name(DWORD parent) { return "Local\\braxilon-box-seen-" + std::to_string(parent); }

void wait_until_the_box_is_seen() {
  HANDLE seen = OpenEventA(SYNCHRONIZE, FALSE, box_seen_name(env_number("BRAXILON_PARENT")).c_str());
  WaitForSingleObject(seen, 20000);
}

// A window of the host's own, up before anything fails: the window system
// has started.
void show_host_window() {
  HWND w = CreateWindowA("STATIC", "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                         nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// A host's main thread after the library's load: it serves its window.
[[noreturn]] void serve_messages() {
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  Sleep(INFINITE);
  ExitProcess(6);
}

// The child: never returns; the report ends the process.
TEST(BoxWaits, DISABLED_Child) {
  char scenario[64] = "";
  GetEnvironmentVariableA("BRAXILON_SCENARIO", scenario, sizeof scenario);
  GetEnvironmentVariableA("BRAXILON_RESULT", child.mark, sizeof child.mark);
  GetEnvironmentVariableA("BRAXILON_BOX_CALLS", child.box_calls, sizeof child.box_calls);
  child.scenario = scenario;
  registry_sandbox sandbox;
  module_under_test m = load_module();
  child.first = reinterpret_cast<entry1>(m.stub(first_entry));
  child.second = reinterpret_cast<entry1>(m.stub(second_entry));
  child.box_stage = &m.var<volatile LONG>("box_stage");
  child.a_at_box = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  child.lock_taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  child.in_atexit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  set_host_hook(host_calls_second);
  const bool held_box = is("AttachWhileTheBoxStarts") || is("AttachAfterAnEarlierDialog");
  replace_import(m.handle, "USER32.dll", "MessageBoxA",
                 held_box ? reinterpret_cast<void*>(&box_after_the_lock_is_taken) : reinterpret_cast<void*>(&noted_box));

  if (is("AtexitJoinsAFailingWorker") || is("AtexitJoinsTwoFailingWorkers")) {
    child.worker_count = is("AtexitJoinsAFailingWorker") ? 1 : 2;
    for (int i = 0; i < child.worker_count; ++i)
      child.workers[i] = CreateThread(nullptr, 0, worker_fails_in_the_atexit, nullptr, 0, nullptr);
    atexit(join_workers);
    exit(0);  // as the host's main returns
  }
  if (is("ExitRunsTheAtexitFunctions")) {
    atexit(mark_atexit);
    CreateThread(nullptr, 0, thread_a, nullptr, 0, &child.a_id);
    Sleep(INFINITE);
  }
  if (is("AnotherThreadWaitsForAGuardedBox")) {
    // The main thread's failure returns to the module entry's recovery
    // point, as in the module's own detach, and its thread goes on; the
    // other thread's failure ends the process once the box is dismissed.
    CreateThread(nullptr, 0, fails_once_the_box_is_up, nullptr, 0, nullptr);
    const auto call = [](const void* stub) { reinterpret_cast<entry1>(const_cast<void*>(stub))(0); };
    call_reaching_failure(m, call, m.stub(first_entry));
    Sleep(20000);
    ExitProcess(8);
  }
  if (is("QuitPostedBeforeTheModulesDetach")) {
    // The module's detach binds its de-initialisation, which fails: the box,
    // then back to the module entry, and the process goes on.
    PostQuitMessage(9);
    FreeLibrary(m.handle);
    MSG quit = {};
    const bool back = PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
    ExitProcess(back ? static_cast<UINT>(quit.wParam) : 8);
  }
  if (is("AttachBeforeTheBoxStarts")) {
    // A takes the report and is stopped at its first store into the text,
    // while the attach's call fails.
    traps = trap_record{};
    traps.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    traps.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CreateThread(nullptr, 0, a_released_once_the_box_is_up, nullptr, 0, nullptr);
    HANDLE a = start_watched(thread_a, nullptr, {{m.symbol("report_text"), 4, false}});
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(WaitForSingleObject(traps.held, 20000), WAIT_OBJECT_0) << "A never wrote the text";
    load_host_hook();
    ExitProcess(7);  // not reached
  }
  if (is("Sweep")) {
    // A fails and starts the box; the delay later the main thread loads a
    // library whose attach fails too.
    if (env_number("BRAXILON_HOST_WINDOW")) show_host_window();
    child.a_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CreateThread(nullptr, 0, thread_a, nullptr, 0, &child.a_id);
    Sleep(50);  // A runs, waiting for the go
    SetEvent(child.a_go);
    Sleep(env_number("BRAXILON_DELAY_MS"));
    load_host_hook();
    serve_messages();
  }
  if (is("AttachAfterAnEarlierDialog")) MessageBoxA(nullptr, "earlier", "earlier", MB_OK);
  if (is("AttachWhileTheBoxIsUpAndAnAtexitLoads")) atexit(load_at_exit);
  CreateThread(nullptr, 0, thread_a, nullptr, 0, &child.a_id);
  if (is("TimerOnTheBoxsThread") || is("RepeatingTimerOnTheBoxsThread") || is("QuitPostedOnTheFailingThread"))
    Sleep(INFINITE);
  if (held_box) {
    WaitForSingleObject(child.a_at_box, 20000);
  } else {
    wait_until_the_box_is_seen();
    wait_for_box_up();
  }
  load_host_hook();
  ExitProcess(7);  // ExitWhileTheBoxIsUp; elsewhere not reached
}

// A temporary file's path for this process, removed.
std::string fresh_temp_path(const char* stem) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string path = std::string(temp) + stem + std::to_string(GetCurrentProcessId());
  DeleteFileA(path.c_str());
  return path;
}

// Starts the child of the scenario under the watch.
box_watch watched_child(const char* scenario, DWORD limit_ms, DWORD dismiss_after_ms) {
  HANDLE seen = CreateEventA(nullptr, TRUE, FALSE, box_seen_name(GetCurrentProcessId()).c_str());
  SetEnvironmentVariableA("BRAXILON_PARENT", std::to_string(GetCurrentProcessId()).c_str());
  const started_child c = start_child_running("BoxWaits.DISABLED_Child", "BRAXILON_SCENARIO", scenario);
  box_watch w;
  EXPECT_NE(c.process, nullptr);
  if (c.process) {
    w = watch_boxes(c.process, c.process_id, limit_ms, dismiss_after_ms, seen);
    CloseHandle(c.process);
  }
  CloseHandle(seen);
  return w;
}

struct box_row {
  const char* scenario;
  size_t boxes;        // the module's boxes seen, each with the report on `entry`
  int box_calls;       // the module's MessageBoxA calls, shown or not
  int most_at_once;    // boxes up at one time, the child's own dialog included
  int dismissed;       // of the module's boxes
  DWORD dismiss_after_ms;
  const char* entry = first_entry;
  int exit_code = -1;
  bool earlier_dialog = false;  // the child's own box "earlier" comes first, and is dismissed
  bool atexit_ran = false;      // the host's atexit function ran
};
void PrintTo(const box_row& r, std::ostream* os) { *os << r.scenario; }

const box_row box_rows[] = {
    // A has taken the report and is composing its text when the attach's
    // call fails: the attach takes the report over and shows it, with the
    // text it composes itself; A, let go once that box is up, waits for it.
    {"AttachBeforeTheBoxStarts", 1, 1, 1, 1, 500, second_entry},
    // A's box has started (held before the window system here) when the
    // attach's call fails: the attach can neither wait for it nor show one
    // beside it, and ends the process at once.
    {"AttachWhileTheBoxStarts", 0, 1, 0, 0, 500},
    // The same once the window libraries are loaded.
    {"AttachAfterAnEarlierDialog", 0, 1, 1, 0, 500, first_entry, -1, true},
    // A's box is up: the attach shows it again. A, dismissed first, cannot
    // start its probe of the exit lock while the attach holds the loader
    // lock (nor could its exit's atexit function load a library), and ends
    // with ExitProcess, which waits for that lock; the attach's ExitProcess,
    // once its box is dismissed, needs only that lock.
    {"AttachWhileTheBoxIsUpAndAnAtexitLoads", 2, 2, 2, 2, 500},
    // The timer's call on A, inside the box's modal loop, shows it again.
    {"TimerOnTheBoxsThread", 2, 2, 2, 2, 1000},
    // A third call there can neither wait nor show it a third time: it ends
    // the process at once, before the boxes are dismissed.
    {"RepeatingTimerOnTheBoxsThread", 2, 2, 2, 0, 2000},
    // ExitProcess(7) with A's box up, never dismissed: the host library's
    // detach, before the module's, ends the process at once.
    {"ExitWhileTheBoxIsUp", 1, 1, 1, 0, never_dismiss},
    // The host's atexit function joins a worker that fails: after the box,
    // the worker cannot run exit, which waits for the exit lock that the
    // main thread holds, and ends the process itself.
    {"AtexitJoinsAFailingWorker", 1, 1, 1, 1, 500},
    // Two such workers: the second waits for the first one's box.
    {"AtexitJoinsTwoFailingWorkers", 1, 1, 1, 1, 500},
    // The box's thread returns to the module entry and goes on: the thread
    // that waited for the box ends the process once it has been dismissed.
    {"AnotherThreadWaitsForAGuardedBox", 1, 1, 1, 1, 500},
    // No thread is in exit: the failing thread's exit runs the host's
    // atexit functions.
    {"ExitRunsTheAtexitFunctions", 1, 1, 1, 1, 500, first_entry, -1, false, true},
    // A's window procedure has posted WM_QUIT before its clean-up fails: the
    // box is shown all the same.
    {"QuitPostedOnTheFailingThread", 1, 1, 1, 1, 500},
    // The quit is posted before the module's detach, whose failure returns
    // to the module entry: the box is shown, and the quit message is back
    // afterwards with its code (the child's exit code).
    {"QuitPostedBeforeTheModulesDetach", 1, 1, 1, 1, 500, "qX_ld_dynlnk_lib_deinit", 9},
};

class BoxWaits : public testing::TestWithParam<box_row> {};

TEST_P(BoxWaits, EndsWithMinusOne) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test scripts start Xvfb)";
  const box_row& r = GetParam();
  const std::string mark = fresh_temp_path("braxilon-atexit-");
  const std::string calls = fresh_temp_path("braxilon-box-calls-");
  SetEnvironmentVariableA("BRAXILON_RESULT", mark.c_str());
  SetEnvironmentVariableA("BRAXILON_BOX_CALLS", calls.c_str());
  const box_watch w = watched_child(r.scenario, 30000, r.dismiss_after_ms);
  const bool atexit_ran = GetFileAttributesA(mark.c_str()) != INVALID_FILE_ATTRIBUTES;
  int box_calls = 0;
  if (FILE* f = fopen(calls.c_str(), "r")) {
    for (unsigned long thread; fscanf(f, "%lu", &thread) == 1;) ++box_calls;
    fclose(f);
  }
  DeleteFileA(mark.c_str());
  DeleteFileA(calls.c_str());
  printf("%s: %zu boxes (%d at once), %d dismissed, ended %s with %d after %lu ms\n", r.scenario, w.texts.size(),
         w.most_at_once, w.dismissed, w.ended ? "itself" : "by the watch", w.exit_code,
         static_cast<unsigned long>(w.ms));
  ASSERT_TRUE(w.ended) << "the child hung: ended after 30 s";
  EXPECT_EQ(w.exit_code, r.exit_code);
  std::vector<std::string> texts = w.texts;
  if (r.earlier_dialog) {
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "earlier");
    texts.erase(texts.begin());
  }
  EXPECT_EQ(texts.size(), r.boxes);
  EXPECT_EQ(box_calls, r.box_calls) << "the module's MessageBoxA calls";
  for (const std::string& text : texts) EXPECT_EQ(text, failure_text::none(r.entry));
  EXPECT_EQ(w.most_at_once, r.most_at_once);
  EXPECT_EQ(w.dismissed, r.dismissed + (r.earlier_dialog ? 1 : 0));
  EXPECT_EQ(atexit_ran, r.atexit_ran) << "the host's atexit function";
}

INSTANTIATE_TEST_SUITE_P(Rows, BoxWaits, testing::ValuesIn(box_rows),
                         [](const auto& info) { return std::string(info.param.scenario); });

// Thread A fails and starts the process's first box; the delay later the
// main thread loads a library whose attach fails too, while it holds the
// loader lock that A's box may need. By when the attach comes, it shows the
// box itself (A has not started it), ends the process at once without a box
// (A's box is starting), or shows a second box (A's is up). Every run ends,
// with -1, and every box it shows carries a whole report. With the host's
// own window up first, the window system has started before A's box.
struct sweep_row {
  DWORD delay_ms;
  bool host_window;
  int runs;
};
void PrintTo(const sweep_row& r, std::ostream* os) {
  *os << r.delay_ms << " ms" << (r.host_window ? ", host window" : "");
}

const sweep_row sweep_rows[] = {
    {0, false, 4},  {5, false, 4},  {10, false, 4}, {15, false, 4}, {20, false, 4}, {40, false, 4}, {80, false, 4},
    {0, true, 2},   {5, true, 2},   {10, true, 2},  {15, true, 2},  {20, true, 2},  {40, true, 2},  {80, true, 2},
};

class SecondFailureDuringTheFirstBox : public testing::TestWithParam<sweep_row> {};

TEST_P(SecondFailureDuringTheFirstBox, EndsWithMinusOne) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test scripts start Xvfb)";
  const sweep_row& r = GetParam();
  SetEnvironmentVariableA("BRAXILON_DELAY_MS", std::to_string(r.delay_ms).c_str());
  SetEnvironmentVariableA("BRAXILON_HOST_WINDOW", r.host_window ? "1" : "0");
  int with_boxes[3] = {};
  for (int run = 0; run < r.runs; ++run) {
    const box_watch w = watched_child("Sweep", 20000, 500);
    ASSERT_TRUE(w.ended) << "run " << run << " hung: ended after 20 s, with " << w.texts.size() << " boxes";
    EXPECT_EQ(w.exit_code, -1) << "run " << run;
    EXPECT_LE(w.texts.size(), 2u) << "run " << run;
    for (const std::string& text : w.texts)
      EXPECT_TRUE(text == failure_text::none(first_entry) || text == failure_text::none(second_entry))
          << "run " << run << ": " << text;
    ++with_boxes[std::min<size_t>(w.texts.size(), 2)];
  }
  printf("delay %lu ms%s: %d runs, %d without a box, %d with one, %d with two\n",
         static_cast<unsigned long>(r.delay_ms), r.host_window ? " (host window up)" : "", r.runs, with_boxes[0],
         with_boxes[1], with_boxes[2]);
}

INSTANTIATE_TEST_SUITE_P(Delays, SecondFailureDuringTheFirstBox, testing::ValuesIn(sweep_rows),
                         [](const auto& info) {
                           return std::to_string(info.param.delay_ms) + "ms" +
                                  (info.param.host_window ? "HostWindowUp" : "FirstWindow");
                         });

}  // namespace
