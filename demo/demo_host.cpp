// A host for braxilon.dll: puts the stand-in run-time library on the search
// path, loads the module, prints what its records say, and makes one
// run-time call through a binding stub to show the binding at work.
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "support/journal.h"
#include "support/test_support.h"

namespace {

uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void print_stub(const char* when, const uint8_t* stub) {
  printf("  stub %-24s %s:", reinterpret_cast<const char*>(stub + 6), when);
  for (int i = 0; i < 6; ++i) printf(" %02X", stub[i]);
  printf("\n");
}

}  // namespace

int main() {
  journal* log = journal_create();
  SetDllDirectoryA(build_path("tests/rt/v51s").c_str());

  const std::string path = build_path("module/braxilon.dll");
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    printf("cannot load %s (error %lu)\n", path.c_str(), GetLastError());
    return 1;
  }
  printf("loaded %s at %p\n", path.c_str(), static_cast<void*>(module));
  const module_symbols syms(build_path("module/braxilon.syms"));

  const auto* dllinfo = reinterpret_cast<const uint8_t*>(GetProcAddress(module, "_qXdllinfo"));
  printf("\n_qXdllinfo (exported, ordinal 2):\n ");
  for (int i = 0; i < 9; ++i) printf(" %08X", rd32(dllinfo + 4 * i));
  printf("\n  BRAXILON (ordinal 1) at %p\n", reinterpret_cast<void*>(GetProcAddress(module, "BRAXILON")));
  printf("  module_handle after attach: %08X\n",
         rd32(static_cast<const uint8_t*>(syms.address(module, "module_handle"))));

  const auto* table = static_cast<const uint8_t*>(syms.address(module, "loader_names_table"));
  printf("\nloader-names table (emptied at attach; first byte now %02X), entries behind it:\n", table[0]);
  for (unsigned at = 0, first = 1; first || table[at]; first = 0) {
    const char* name = reinterpret_cast<const char*>(table + at + 5);
    printf("  kind %02X  %08X  %s\n", first ? 0x20 : table[at], rd32(table + at + 1), name);
    at += 5 + static_cast<unsigned>(strlen(name)) + 1;
  }
  const uint8_t* req = table + 67;
  printf("binding requirements: selector flags %02X, rule %02X, version %u.%u, module flags %08X\n", req[0],
         req[1], req[2], req[3], rd32(req + 4));

  printf("\nfirst run-time call through a binding stub:\n");
  uint8_t* stub = find_stub(module, "qX_ld_dynlnk_lib_check");
  print_stub("before", stub);
  log->control.lib_check_result = 1;
  const uint32_t result = reinterpret_cast<uint32_t (*)(HMODULE)>(stub)(module);
  print_stub("after ", stub);
  char bound[MAX_PATH] = "?";
  HMODULE rts = *static_cast<HMODULE*>(syms.address(module, "rts_handle"));
  if (rts) GetModuleFileNameA(rts, bound, sizeof bound);
  printf("  bound to %s, result %u\n", bound, result);
  printf("\ncalls the stand-in run-time received:\n");
  for (const std::string& call : journal_sequence(log)) printf("  %s\n", call.c_str());
  printf("\nThe program body of BRAXILON is not built yet; this host does not call it.\n");
  return 0;
}
