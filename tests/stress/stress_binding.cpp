// Stress of first calls: many fresh processes, in each of which T threads
// start together and make the first calls through every stub of the module
// and through one shared stub, while the run-time library is discovered
// through the registry on the way. The stand-in run-time journals every call
// that arrives; the module's imports are recorded, so the discoveries of a
// process can be counted. Prints the figures and exits with 1 on any loss: a
// call that did not arrive, a wrong result, a crash, a timeout, or a process
// with other than one discovery.
//
//   stress_binding [processes] [threads] [--pool N] [--plant PLANT]
//
// Each process is this program again, started with --child <threads>
// [plant]; it hands back what it saw in a small shared record made by the
// parent. --plant checks the tool's own verdict; each must end in "LOSS":
//   dropped-calls  every process's run-time journals only every other call
//                  of the shared stub's entry;
//   no-discovery   every process puts its run-time in place by hand (as a
//                  discovery through the registry would leave it) before its
//                  threads start, so no discovery runs;
//   search-path    the registry's install folder holds no run-time, and every
//                  process finds one on its search path instead;
//   no-journal     no process is given a journal;
//   wrong-value    every process's run-time answers its entries with a value
//                  other than the one the calls expect;
//   crash-after-calls  every process crashes (an access violation) once its
//                  calls have arrived and its report is written.
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "support/harness.h"
#include "support/recorders.h"
#include "support/process.h"

namespace {

constexpr uint32_t entry_answer = 0x5A5A0001;      // what every entry but the check returns
constexpr uint32_t lib_check_answer = 0x5A5A0002;  // what qX_ld_dynlnk_lib_check returns
constexpr char shared_entry[] = "qX_ld_dynlnk_lib_check";
constexpr char lock_entry[] = "qX_ld_load_ldnames_lock";
constexpr char unlock_entry[] = "qX_ld_load_ldnames_unlock";
constexpr DWORD child_threads_ms = 30000;  // a child's threads must be done by then
constexpr DWORD child_process_ms = 60000;  // and the child itself
constexpr int most_threads = 256;          // the calls of one child fit its journal

// What a child saw, in a mapping the parent makes before the child runs.
struct child_report {
  volatile LONG done;      // 1 once the child wrote everything below
  uint32_t set_up_failed;  // the module, its journal or a thread could not be had
  uint32_t calls_made;
  uint32_t wrong_results;
  uint32_t threads_timed_out;
  uint32_t discoveries;    // discovery runs: the module's first probe for a loaded library
  uint32_t via_registry;   // 1: the install folders came from the registry, and the run-time bound is in one
};

const char* const plants[] = {"dropped-calls", "no-discovery", "search-path", "no-journal", "wrong-value",
                              "crash-after-calls"};

void report_name(char* out, size_t size, DWORD pid) {
  snprintf(out, size, "Local\\braxilon-stress-%lu", static_cast<unsigned long>(pid));
}

// ---- the child -----------------------------------------------------------

using entry_fn = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);

// One step of a thread: a call through a stub, or the loader-names lock and
// its unlock, which the stand-in pairs per thread.
struct step {
  entry_fn first, second;  // second: null, or the unlock behind the lock
  const char* name;
};

struct racer {
  std::vector<step> steps;
  volatile LONG* ready;
  volatile LONG* go;
  uint32_t made = 0, wrong = 0;
};

uint32_t expected_answer(const char* name) {
  return strcmp(name, shared_entry) == 0 ? lib_check_answer : entry_answer;
}

DWORD WINAPI race(void* p) {
  racer& r = *static_cast<racer*>(p);
  InterlockedIncrement(r.ready);
  while (!*r.go) YieldProcessor();
  for (const step& s : r.steps) {
    const uint32_t want = expected_answer(s.name);
    r.made += 1;
    if (s.first(0, 0, 0, 0) != want) ++r.wrong;
    if (s.second) {
      r.made += 1;
      if (s.second(0, 0, 0, 0) != entry_answer) ++r.wrong;
    }
  }
  return 0;
}

LONG WINAPI end_on_crash(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

// The folder of the run-time that the product's BIN names: the stand-in's,
// or (search-path) a folder that holds none.
std::string install_folder(const std::string& plant) {
  return build_path(plant == "dropped-calls" ? "tests/rt/drop_check_s" :
                    plant == "search-path"   ? "tests/rt/none" : "tests/rt/v51s");
}

// The folder of a loaded library's file, "" when it has none.
std::string folder_of_module(HMODULE module) {
  char file[MAX_PATH] = "";
  if (!module || !GetModuleFileNameA(module, file, sizeof file)) return "";
  std::string folder = file;
  folder.erase(std::min(folder.size(), folder.find_last_of('\\')));
  return folder;
}

int child(int threads, const std::string& plant) {
  SetUnhandledExceptionFilter(end_on_crash);
  char name[64];
  report_name(name, sizeof name, GetCurrentProcessId());
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  auto* report = mapping ? static_cast<child_report*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
  if (!report) return 3;
  journal* j = journal_create();

  // The run-time 5.1 installed as the product installs it, in this
  // process's own HKEY_LOCAL_MACHINE; the stand-in is on no search path.
  registry_sandbox sandbox;
  const std::string product = "Software\\Talverin\\Quillmere\\5.1\\COBOL";
  sandbox.set(product, "Version", REG_SZ, sz("5.1"));
  sandbox.set(product + "\\5.1\\Install", "BIN", REG_SZ, sz(install_folder(plant)));
  if (plant == "search-path") SetDllDirectoryA(build_path("tests/rt/v51s").c_str());
  HMODULE handle = LoadLibraryA(module_path("").c_str());
  if (!j || !handle) {
    report->set_up_failed = 1;
    report->done = 1;
    return 2;
  }
  const module_under_test m(handle, "");
  install_recorders(m);
  if (plant == "no-discovery") {
    m.var<HMODULE>("rts_handle") = LoadLibraryA((install_folder(plant) + "\\ZUMRILS.DLL").c_str());
    m.var<uint8_t>("found_via_registry") = 1;
  }

  // Every stub in table order; the lock and unlock go together as one step.
  std::vector<step> all;
  entry_fn unlock = nullptr;
  for (unsigned char* stub : all_stubs(handle))
    if (strcmp(reinterpret_cast<const char*>(stub + 6), unlock_entry) == 0) unlock = reinterpret_cast<entry_fn>(stub);
  for (unsigned char* stub : all_stubs(handle)) {
    const char* entry = reinterpret_cast<const char*>(stub + 6);
    if (strcmp(entry, unlock_entry) == 0) continue;
    all.push_back({reinterpret_cast<entry_fn>(stub), strcmp(entry, lock_entry) == 0 ? unlock : nullptr, entry});
  }
  const step shared = {reinterpret_cast<entry_fn>(m.stub(shared_entry)), nullptr, shared_entry};

  // Thread i walks every step from step i on; the even threads start with
  // the shared stub, the odd ones end with it. So every first call races:
  // half of the threads on one stub, the others each on its own.
  volatile LONG ready = 0, go = 0;
  std::vector<racer> racers(threads);
  std::vector<HANDLE> running;
  for (int i = 0; i < threads; ++i) {
    racer& r = racers[i];
    r.ready = &ready;
    r.go = &go;
    if (i % 2 == 0) r.steps.push_back(shared);
    for (size_t k = 0; k < all.size(); ++k) r.steps.push_back(all[(i + k) % all.size()]);
    if (i % 2 == 1) r.steps.push_back(shared);
    if (HANDLE t = CreateThread(nullptr, 0, race, &r, 0, nullptr))
      running.push_back(t);
    else
      report->set_up_failed = 1;
  }
  while (ready < static_cast<LONG>(running.size())) Sleep(0);
  InterlockedExchange(&go, 1);

  const DWORD start = GetTickCount();
  for (HANDLE t : running) {
    const DWORD spent = GetTickCount() - start;
    if (WaitForSingleObject(t, spent < child_threads_ms ? child_threads_ms - spent : 0) != WAIT_OBJECT_0)
      ++report->threads_timed_out;
  }
  for (const racer& r : racers) {
    report->calls_made += r.made;
    report->wrong_results += r.wrong;
  }
  const import_log log = recorded();
  report->discoveries = static_cast<uint32_t>(
      std::count(log.get_module_handle.begin(), log.get_module_handle.end(), std::string("ZUMRILM")));
  report->via_registry = m.var<uint8_t>("found_via_registry") &&
                         lstrcmpiA(folder_of_module(m.var<HMODULE>("rts_handle")).c_str(), install_folder(plant).c_str()) == 0;
  MemoryBarrier();
  report->done = 1;
  // A thread still spinning in a stub would hold up the exit.
  if (report->threads_timed_out) TerminateProcess(GetCurrentProcess(), 4);
  if (plant == "crash-after-calls") RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 0;
}

// ---- the parent ----------------------------------------------------------

struct running_child {
  started_process process;
  journal* log;
  HANDLE log_mapping;
  child_report* report;
  HANDLE report_mapping;
  DWORD started;
};

struct totals {
  int processes = 0, crashes = 0, timeouts = 0, set_up_failures = 0, not_via_registry = 0, without_journal = 0;
  uint64_t expected = 0, made = 0, arrived = 0, wrong = 0, lost = 0;
  uint32_t least_discoveries = ~0u, most_discoveries = 0;
  int other_than_one_discovery = 0;
};

std::string self_path() {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  return self;
}

bool start(int threads, const std::string& plant, running_child& c) {
  std::vector<std::string> args = {"--child", std::to_string(threads)};
  if (!plant.empty()) args.push_back(plant);
  process_start how;
  how.keep_output = false;
  how.inherit = false;
  how.suspended = true;
  c = running_child{};
  c.process = start_process(self_path(), args, how);
  if (!c.process.pi.hProcess) return false;
  c.log = plant == "no-journal" ? nullptr : journal_map_for(c.process.pi.hProcess, &c.log_mapping);
  if (c.log) {
    c.log->control.entry_result = plant == "wrong-value" ? entry_answer + 1 : entry_answer;
    c.log->control.lib_check_result = lib_check_answer;
  }
  char name[64];
  report_name(name, sizeof name, c.process.pi.dwProcessId);
  c.report_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(child_report), name);
  if (c.report_mapping)
    c.report = static_cast<child_report*>(MapViewOfFile(c.report_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  c.started = GetTickCount();
  resume_process(c.process);
  return true;
}

// The calls that arrived in the stand-in from the racing threads (not from
// the child's main thread, which only calls in at detach), per entry.
void count_arrivals(const journal* j, DWORD main_thread, int threads, const std::vector<std::string>& entries,
                    uint64_t& arrived, uint64_t& lost) {
  for (const std::string& entry : entries) {
    uint64_t seen = 0;
    const LONG n = journal_size(j);
    for (LONG i = 0; i < n; ++i) {
      const journal_call& c = j->calls[i];
      seen += c.filled && c.thread_id != main_thread && entry == c.entry;
    }
    const uint64_t want = static_cast<uint64_t>(threads) * (entry == shared_entry ? 2 : 1);
    arrived += seen;
    if (seen < want) lost += want - seen;
  }
}

void finish(running_child& c, bool ended, int threads, const std::vector<std::string>& entries, totals& t) {
  const PROCESS_INFORMATION pi = c.process.pi;
  const DWORD code = wait_for_process(c.process, 0).code;  // stopped when it has not ended
  if (!ended) ++t.timeouts;
  const bool reported = c.report && c.report->done;
  ++t.processes;
  t.expected += static_cast<uint64_t>(threads) * (entries.size() + 1);
  if (reported) {
    t.made += c.report->calls_made;
    t.wrong += c.report->wrong_results;
    if (c.report->threads_timed_out) ++t.timeouts;
    if (c.report->set_up_failed) ++t.set_up_failures;
    if (!c.report->set_up_failed) {
      const uint32_t d = c.report->discoveries;
      t.least_discoveries = std::min(t.least_discoveries, d);
      t.most_discoveries = std::max(t.most_discoveries, d);
      if (d != 1) ++t.other_than_one_discovery;
      if (!c.report->via_registry) ++t.not_via_registry;
    }
  }
  if (ended && (code != 0 || !reported) && !(reported && (c.report->threads_timed_out || c.report->set_up_failed))) {
    if (++t.crashes <= 10)
      fprintf(stderr, "process %lu ended with 0x%08lX\n", static_cast<unsigned long>(pi.dwProcessId),
              static_cast<unsigned long>(code));
  }
  if (c.log) {
    count_arrivals(c.log, pi.dwThreadId, threads, entries, t.arrived, t.lost);
  } else {
    ++t.without_journal;
    t.lost += static_cast<uint64_t>(threads) * (entries.size() + 1);
  }
  journal_close(c.log, c.log_mapping);
  if (c.report) UnmapViewOfFile(c.report);
  if (c.report_mapping) CloseHandle(c.report_mapping);
}

// The names of the module's stubs, read from a copy of the module mapped
// without running its entry.
std::vector<std::string> stub_names() {
  std::vector<std::string> names;
  HMODULE image = LoadLibraryExA(module_path("").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!image) return names;
  for (unsigned char* stub : all_stubs(image)) names.push_back(reinterpret_cast<const char*>(stub + 6));
  FreeLibrary(image);
  return names;
}

int parent(int processes, int threads, int pool, const std::string& plant) {
  const std::vector<std::string> entries = stub_names();
  if (entries.empty()) {
    fprintf(stderr, "no stubs found in %s\n", module_path("").c_str());
    return 1;
  }
  totals t;
  std::vector<running_child> running;
  int started = 0, failed_to_start = 0;
  LARGE_INTEGER frequency, begin, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  while (started < processes || !running.empty()) {
    while (started < processes && static_cast<int>(running.size()) < pool) {
      running_child c;
      ++started;
      if (start(threads, plant, c))
        running.push_back(c);
      else
        ++failed_to_start;
    }
    if (running.empty()) break;
    std::vector<HANDLE> handles;
    for (const running_child& c : running) handles.push_back(c.process.pi.hProcess);
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 1000);
    for (size_t i = running.size(); i-- > 0;) {
      const bool ended = WaitForSingleObject(running[i].process.pi.hProcess, 0) == WAIT_OBJECT_0;
      const bool late = GetTickCount() - running[i].started > child_process_ms;
      if (ended || late) {
        finish(running[i], ended, threads, entries, t);
        running.erase(running.begin() + static_cast<long>(i));
      }
    }
  }
  QueryPerformanceCounter(&end);
  const double seconds = static_cast<double>(end.QuadPart - begin.QuadPart) / static_cast<double>(frequency.QuadPart);
  t.crashes += failed_to_start;
  t.lost += static_cast<uint64_t>(failed_to_start) * threads * (entries.size() + 1);

  const bool lossless = t.lost == 0 && t.wrong == 0 && t.crashes == 0 && t.timeouts == 0 &&
                        t.other_than_one_discovery == 0 && t.set_up_failures == 0 && t.not_via_registry == 0 &&
                        t.without_journal == 0 && t.made == t.expected && t.processes == processes;
  printf("first calls through every stub (%zu) and one shared stub, %d threads per process\n", entries.size(),
         threads);
  if (!plant.empty()) printf("  planted fault          %s\n", plant.c_str());
  printf("  processes              %d (%d at a time)\n", t.processes, pool);
  printf("  calls made             %llu (of %llu)\n", static_cast<unsigned long long>(t.made),
         static_cast<unsigned long long>(t.expected));
  printf("  calls arrived          %llu\n", static_cast<unsigned long long>(t.arrived));
  printf("  calls lost             %llu\n", static_cast<unsigned long long>(t.lost));
  printf("  wrong results          %llu\n", static_cast<unsigned long long>(t.wrong));
  printf("  crashes                %d\n", t.crashes);
  printf("  timeouts               %d\n", t.timeouts);
  if (t.least_discoveries <= t.most_discoveries)
    printf("  discoveries a process  min %u, max %u (%d processes with other than 1)\n", t.least_discoveries,
           t.most_discoveries, t.other_than_one_discovery);
  else
    printf("  discoveries a process  none counted\n");
  if (t.set_up_failures || t.not_via_registry || t.without_journal)
    printf("  set-up                 %d failed, %d not through the registry, %d without a journal\n",
           t.set_up_failures, t.not_via_registry, t.without_journal);
  printf("  time                   %.1f s\n", seconds);
  printf("%s\n", lossless ? "no loss" : "LOSS");
  return lossless ? 0 : 1;
}

int number(const char* text, int fallback) {
  char* end = nullptr;
  const long n = strtol(text, &end, 10);
  return end != text && *end == 0 && n > 0 ? static_cast<int>(n) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "--child") == 0)
    return child(std::clamp(number(argv[2], 16), 1, most_threads), argc == 4 ? argv[3] : "");
  int processes = 1000, threads = 16;
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  int pool = std::clamp(static_cast<int>(si.dwNumberOfProcessors), 2, 6);
  std::vector<const char*> numbers;
  std::string plant;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--pool") == 0 && i + 1 < argc) {
      pool = std::clamp(number(argv[++i], pool), 1, 32);
    } else if (strcmp(argv[i], "--plant") == 0 && i + 1 < argc) {
      plant = argv[++i];
      bad |= std::find(std::begin(plants), std::end(plants), plant) == std::end(plants);
    } else {
      numbers.push_back(argv[i]);
    }
  }
  if (numbers.size() > 0) processes = number(numbers[0], -1);
  if (numbers.size() > 1) threads = number(numbers[1], -1);
  if (bad || processes < 1 || threads < 1 || threads > most_threads || numbers.size() > 2) {
    fprintf(stderr, "usage: stress_binding [processes] [threads (1-%d)] [--pool N] [--plant PLANT]\nplants:", most_threads);
    for (const char* p : plants) fprintf(stderr, " %s", p);
    fprintf(stderr, "\n");
    return 2;
  }
  return parent(processes, threads, pool, plant);
}
