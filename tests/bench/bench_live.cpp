// Prints what braxilon-explain --pid costs, beside the plain report of the
// same set-up, in one run: a live host (tests/live/live_host.cpp) with its
// entries bound through the stand-in run-time, read again and again. While
// the tool reads it, the host's own ticker thread goes on ticking every
// millisecond and counts the threads that start in it: the longest gap
// between its ticks during the reads, beside the gaps while the plain
// report runs, shows it was not suspended; the threads counted show the
// tool put none there. A benchmark: it prints figures and judges nothing.
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "live/live_ticks.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

constexpr int rounds = 11;

struct figures {
  std::vector<double> ms;
  uint32_t longest_gap_us = 0;
  LONG ticks = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One run of the tool, timed; its ticks and gaps counted into f.
bool timed_run(const std::vector<std::string>& args, live_ticks* t, figures& f, int want_code) {
  t->longest_gap_us = 0;
  const LONG before = t->count;
  const process_run r = run_process(build_path("module/braxilon-explain.exe"), args, "", 60000);
  f.ticks += t->count - before;
  const uint32_t gap = t->longest_gap_us;
  f.longest_gap_us = std::max(f.longest_gap_us, gap);
  f.ms.push_back(r.took_ms);
  if (!r.ran || static_cast<int>(r.code) != want_code) {
    printf("braxilon-explain %s gave %lu: %s\n", args[0].c_str(), static_cast<unsigned long>(r.code), r.err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  registry_sandbox hklm;
  const std::string mapping_name = "bxlive_ticks_" + std::to_string(GetCurrentProcessId());
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(live_ticks),
                                      mapping_name.c_str());
  auto* ticks = static_cast<live_ticks*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(live_ticks)));
  if (!ticks) {
    printf("no shared record for the host's ticks\n");
    return 1;
  }
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string log = std::string(temp) + "bxlive_bench_" + std::to_string(GetCurrentProcessId()) + ".log";
  const std::string event = "bxlive_bench_go_" + std::to_string(GetCurrentProcessId());
  const std::string runtime = build_path("tests/rt/v51s");
  char path[32768];
  const DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
  process_start how;
  how.environment.push_back({"PATH", runtime + ";" + std::string(path, n < sizeof path ? n : 0)});
  started_process host = start_process(build_path("tests/live_host.exe"),
                                       {"--hklm", hklm.root(), "--log", log, "--module", build_path("module/braxilon.dll"),
                                        "--bind-all", "--hold", event, "--again", "--ticker", mapping_name},
                                       how);
  if (!host.pi.hProcess) {
    printf("the live host did not start\n");
    return 1;
  }
  // Ready once it has bound its entries and ticked a while.
  for (int i = 0; i < 600 && ticks->count < 200; ++i) Sleep(50);
  const LONG threads_before = ticks->threads_started;

  const std::string pid = std::to_string(host.pi.dwProcessId);
  figures live, plain;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    ok = timed_run({"--pid", pid, "--hklm", hklm.root(), "--json"}, ticks, live, 0) &&
         timed_run({"--dll", build_path("module/braxilon.dll"), "--hklm", hklm.root(), "--path", runtime, "--json"},
                   ticks, plain, 0);
  }
  const LONG threads_after = ticks->threads_started;
  HANDLE go = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str());
  if (go) SetEvent(go), CloseHandle(go);
  const process_run end = wait_for_process(host, 30000);
  DeleteFileA(log.c_str());
  if (!ok) return 1;

  printf("braxilon-explain --pid of a live host (its 11 entries bound), %d runs beside the plain report of the same "
         "set-up:\n", rounds);
  printf("  --pid:        median %.0f ms (least %.0f), the prediction from the process's set-up included\n",
         median(live.ms), *std::min_element(live.ms.begin(), live.ms.end()));
  printf("  plain report: median %.0f ms (least %.0f)\n", median(plain.ms),
         *std::min_element(plain.ms.begin(), plain.ms.end()));
  printf("  the host ticked on while it was read: %ld ticks during the --pid runs, longest gap %.1f ms "
         "(during the plain reports, which do not touch it: %.1f ms)\n",
         static_cast<long>(live.ticks), live.longest_gap_us / 1000.0, plain.longest_gap_us / 1000.0);
  printf("  threads started in the host during the runs: %ld (before them the count saw %ld: its ticker's); it then "
         "made one more call and ended with %lu\n",
         static_cast<long>(threads_after - threads_before), static_cast<long>(threads_before),
         static_cast<unsigned long>(end.code));
  return 0;
}
