// Prints what a call of BRAXILON costs against a stand-in run-time whose
// entries return at once (tests/rt/quick_s): a steady-state call next to
// the same run-time calls made directly, and the first call of a process,
// with discovery and binding, next to loading the stand-in library and
// looking its entries up. Each first call is measured in a process of its
// own (this program, started again with --first-call or --load-lookup),
// which hands its time back as its exit code, in nanoseconds (0: failed).
// A benchmark: it prints figures and judges nothing.
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bench/clock.h"
#include "support/test_support.h"

namespace {

using program_fn = int (*)(void*);
using initdat_fn = uint32_t (*)(const void*, void*, uint32_t, uint32_t, const void*, uint32_t, const void*);
using typecheck_fn = uint32_t (*)(void*, void*, void*, uint32_t, const void*);
using one_fn = uint32_t (*)(void*);

template <class F>
F entry(HMODULE h, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, name)));
}

// The entries the first call of a process binds, and the version record
// that discovery reads.
const char* const first_call_exports[] = {
    "qX_ld_dynlnk_lib_check", "qX_ld_dynlnk_lib_init", "qX_ld_load_ldnames_lock", "qX_ld_load_ldnames",
    "qX_ld_load_ldnames_unlock", "_qXginitdat_dll", "_qXgtypecheck", "_qXgprogchain", "_qXgprogunchain",
    "qX_QXid"};
constexpr int first_call_export_count = sizeof first_call_exports / sizeof first_call_exports[0];

std::string quick_folder() { return build_path("tests/rt/quick_s"); }

// HKEY_LOCAL_MACHINE of this process becomes a private key that names the
// quick stand-in's folder as the install directory of run-time 5.1.
std::string install_quick_runtime() {
  const std::string own = "Software\\BraxilonBench\\" + std::to_string(GetCurrentProcessId());
  HKEY root = nullptr, install = nullptr, cobol = nullptr;
  RegCreateKeyExA(HKEY_CURRENT_USER, own.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, root);
  const std::string folder = quick_folder();
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Talverin\\Quillmere\\5.1\\COBOL", 0, nullptr, 0, KEY_ALL_ACCESS,
                  nullptr, &cobol, nullptr);
  RegSetValueExA(cobol, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("5.1"), 4);
  RegCreateKeyExA(cobol, "5.1\\Install", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &install, nullptr);
  RegSetValueExA(install, "BIN", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>(folder.size() + 1));
  RegCloseKey(install);
  RegCloseKey(cobol);
  return own;
}

void remove_private_keys(const std::string& own) {
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegDeleteTreeA(HKEY_CURRENT_USER, own.c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\BraxilonBench");
}

DWORD exit_code_of(double ns) { return ns < 1 ? 1 : ns > 4e9 ? 0xFFFFFFFEu : static_cast<DWORD>(ns); }

// --first-call: the module is loaded; its first call finds the run-time
// through the registry, binds every stub it passes and registers the module.
int child_first_call() {
  const std::string own = install_quick_runtime();
  HMODULE module = LoadLibraryA(build_path("module/braxilon.dll").c_str());
  const auto braxilon = module ? entry<program_fn>(module, "BRAXILON") : nullptr;
  if (!braxilon) return 0;
  uint8_t block[16] = {};
  const double start = now_ns();
  braxilon(block);
  const double elapsed = now_ns() - start;
  const bool bound = GetModuleHandleA("ZUMRILS") != nullptr;
  remove_private_keys(own);
  return bound ? static_cast<int>(exit_code_of(elapsed)) : 0;
}

// --load-lookup: what the same process would spend loading the stand-in
// itself and looking up what the first call looks up.
int child_load_lookup() {
  const std::string path = quick_folder() + "\\ZUMRILS.DLL";
  const double start = now_ns();
  HMODULE rts = LoadLibraryA(path.c_str());
  int found = 0;
  for (const char* name : first_call_exports) found += rts && GetProcAddress(rts, name) != nullptr;
  const double elapsed = now_ns() - start;
  return found == first_call_export_count ? static_cast<int>(exit_code_of(elapsed)) : 0;
}

// Runs this program again with `mode`; its time in ns, or 0.
double child_sample(const char* mode) {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string command = std::string("\"") + self + "\" " + mode;
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<double>(code);
}

struct spread {
  double median, least;
  int samples;
};

spread sample_children(const char* mode, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i)
    if (const double t = child_sample(mode); t > 0) times.push_back(t);
  if (times.empty()) return {0, 0, 0};
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), static_cast<int>(times.size())};
}

// ns per call of body, the best of 7 runs of `calls` calls.
template <class Body>
double best_of_runs(int calls, Body body) {
  double best = 1e300;
  for (int run = 0; run < 7; ++run) {
    const double start = now_ns();
    for (int i = 0; i < calls; ++i) body();
    best = std::min(best, now_ns() - start);
  }
  return best / calls;
}

int steady_state() {
  SetDllDirectoryA(quick_folder().c_str());
  HMODULE module = LoadLibraryA(build_path("module/braxilon.dll").c_str());
  if (!module) {
    printf("braxilon.dll does not load\n");
    return 1;
  }
  const module_symbols syms(build_path("module/braxilon.syms"));
  const auto braxilon = entry<program_fn>(module, "BRAXILON");
  uint8_t block[16] = {};
  braxilon(block);  // discovers the run-time, binds, registers
  HMODULE rts = GetModuleHandleA("ZUMRILS");
  if (!rts) {
    printf("the stand-in was not bound\n");
    return 1;
  }

  // The run-time calls of a steady-state call, with the module's own records.
  const void* descriptor = syms.address(module, "program_descriptor");
  void* working = syms.address(module, "working_data");
  const void* templ = syms.address(module, "init_template");
  void* chain = syms.address(module, "chain_record");
  void* slots = syms.address(module, "parameter_slots");
  const void* entry_descriptor = syms.address(module, "entry_descriptor");
  const auto initdat = entry<initdat_fn>(rts, "_qXginitdat_dll");
  const auto typecheck = entry<typecheck_fn>(rts, "_qXgtypecheck");
  const auto progchain = entry<one_fn>(rts, "_qXgprogchain");
  const auto unchain = entry<one_fn>(rts, "_qXgprogunchain");
  void* arguments[1] = {block};

  const int calls = 200000;
  const double program = best_of_runs(calls, [&] { braxilon(block); });
  const double direct = best_of_runs(calls, [&] {
    initdat(descriptor, working, 732, 0, templ, 32, reinterpret_cast<const void*>(braxilon));
    typecheck(chain, slots, arguments, 0, entry_descriptor);
    progchain(chain);
    unchain(chain);
  });
  printf("steady-state call against a stand-in whose entries return at once, ns per call\n");
  printf("(best of 7 runs of %d calls):\n", calls);
  printf("  BRAXILON (4 run-time calls through bound stubs)  %8.1f\n", program);
  printf("  the same 4 run-time calls made directly          %8.1f\n", direct);
  printf("  ratio                                            %8.2f\n", program / direct);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--first-call") == 0) return child_first_call();
  if (argc > 1 && strcmp(argv[1], "--load-lookup") == 0) return child_load_lookup();

  if (const int failed = steady_state()) return failed;
  const int processes = 15;
  const spread first = sample_children("--first-call", processes);
  const spread load = sample_children("--load-lookup", processes);
  printf("\nfirst call of a process, us (median, least; %d processes each):\n", processes);
  printf("  BRAXILON, discovery through the registry and binding included  %8.1f  %8.1f  (%d ok)\n",
         first.median / 1e3, first.least / 1e3, first.samples);
  printf("  LoadLibraryA of the stand-in and GetProcAddress of %d exports  %8.1f  %8.1f  (%d ok)\n",
         first_call_export_count, load.median / 1e3, load.least / 1e3, load.samples);
  if (load.median > 0) printf("  ratio of the medians                                           %8.2f\n",
                              first.median / load.median);
  return 0;
}
