// Prints what a call of BRAXILON costs against a stand-in run-time whose
// entries return at once (tests/rt/quick_s): a steady-state call next to
// the same run-time calls made directly, and the first call of a process
// next to the same system work made directly (first_call.cpp); each for the
// module as shipped and for the same built without stack protection.
// A benchmark: it prints figures and judges nothing.
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bench/clock.h"
#include "bench/first_call.h"
#include "support/harness.h"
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

// ns per call of body, the best of `runs` runs of `calls` calls.
template <class Body>
double best_of_runs(int runs, int calls, Body body) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const double start = now_ns();
    for (int i = 0; i < calls; ++i) body();
    best = std::min(best, now_ns() - start);
  }
  return best / calls;
}

// A module as loaded for the steady state: BRAXILON, called once (it
// discovered the run-time, bound its stubs and registered).
struct steady_module {
  HMODULE handle = nullptr;
  program_fn braxilon = nullptr;
};

steady_module load_steady(const char* variant, uint8_t* block) {
  steady_module m;
  m.handle = LoadLibraryA(module_path(variant).c_str());
  if (m.handle) m.braxilon = entry<program_fn>(m.handle, "BRAXILON");
  if (m.braxilon) m.braxilon(block);
  return m;
}

int steady_state() {
  SetDllDirectoryA(build_path("tests/rt/quick_s").c_str());
  uint8_t block[16] = {};
  // The module as shipped, and the same built without stack protection
  // (another file of the same name: loaded beside the first).
  const steady_module protected_module = load_steady("", block);
  const steady_module unprotected = load_steady(unprotected_variant, block);
  if (!protected_module.braxilon || !unprotected.braxilon || protected_module.handle == unprotected.handle) {
    printf("braxilon.dll (both builds) does not load\n");
    return 1;
  }
  HMODULE module = protected_module.handle;
  const program_fn braxilon = protected_module.braxilon;
  HMODULE rts = GetModuleHandleA("ZUMRILS");
  if (!rts) {
    printf("the stand-in was not bound\n");
    return 1;
  }

  // The run-time calls of a steady-state call, with the module's own records.
  const module_symbols syms(syms_path(""));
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
  const auto direct_calls = [&] {
    initdat(descriptor, working, 732, 0, templ, 32, reinterpret_cast<const void*>(braxilon));
    typecheck(chain, slots, arguments, 0, entry_descriptor);
    progchain(chain);
    unchain(chain);
  };
  // The three in turn, run by run, so that the machine's load falls on each alike.
  double program = 1e300, program_unprotected = 1e300, direct = 1e300;
  for (int run = 0; run < 7; ++run) {
    program = std::min(program, best_of_runs(1, calls, [&] { braxilon(block); }));
    program_unprotected = std::min(program_unprotected, best_of_runs(1, calls, [&] { unprotected.braxilon(block); }));
    direct = std::min(direct, best_of_runs(1, calls, direct_calls));
  }
  printf("steady-state call against a stand-in whose entries return at once, ns per call\n");
  printf("(best of 7 runs of %d calls):\n", calls);
  printf("  BRAXILON (4 run-time calls through bound stubs)  %8.1f\n", program);
  printf("    the same module without stack protection       %8.1f\n", program_unprotected);
  printf("  the same 4 run-time calls made directly          %8.1f\n", direct);
  printf("  ratio                                            %8.2f\n", program / direct);
  printf("    without stack protection                       %8.2f\n", program_unprotected / direct);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int child = first_call_child(argc, argv); child != -1) return child;
  if (const int failed = steady_state()) return failed;
  print_first_call();
  return 0;
}
