// Prints what a call of BRAXILON costs against a stand-in run-time whose
// entries return at once (tests/rt/quick_s): a steady-state call next to
// the same run-time calls made directly, and the first call of a process
// next to the same system work made directly (first_call.cpp).
// A benchmark: it prints figures and judges nothing.
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bench/clock.h"
#include "bench/first_call.h"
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
  SetDllDirectoryA(build_path("tests/rt/quick_s").c_str());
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
  if (const int child = first_call_child(argc, argv); child != -1) return child;
  if (const int failed = steady_state()) return failed;
  print_first_call();
  return 0;
}
