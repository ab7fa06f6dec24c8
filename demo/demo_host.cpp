// A host for braxilon.dll, as a program of the run-time system would use
// it: installs the stand-in run-time library in a folder that the product's
// registry keys name, loads the module, calls BRAXILON with a request block
// twice, and prints the status bytes, the return code, the library that was
// bound and the run-time calls it received, in order.
//
// The keys go into a private key of this process below HKEY_CURRENT_USER,
// onto which HKEY_LOCAL_MACHINE is mapped (RegOverridePredefKey), so the
// module reads them as HKLM keys and nothing is left behind.
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "support/journal.h"
#include "support/test_support.h"

namespace {

constexpr char product_key[] = "Software\\Talverin\\Quillmere";

bool set_text(HKEY root, const std::string& key, const char* value, const std::string& text) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  const LONG r = RegSetValueExA(k, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>(text.size() + 1));
  RegCloseKey(k);
  if (r == ERROR_SUCCESS) printf("  HKLM\\%s\n      %s = \"%s\"\n", key.c_str(), value, text.c_str());
  return r == ERROR_SUCCESS;
}

// The product's keys for run-time version 5.1, with the stand-in's folder as BIN.
bool install_runtime(const std::string& folder) {
  const std::string version = std::string(product_key) + "\\5.1\\COBOL";
  return set_text(HKEY_LOCAL_MACHINE, version, "Version", "5.1") &&
         set_text(HKEY_LOCAL_MACHINE, version + "\\5.1\\Install", "BIN", folder);
}

struct named {
  uint32_t address;
  const char* name;
};

// The names of the module's records, for printing arguments.
struct record_names {
  record_names(const module_symbols& syms, HMODULE module) {
    const char* const names[] = {"chain_record",  "parameter_slots", "program_descriptor", "working_data",
                                 "init_template", "BRAXILON",        "entry_descriptor",   "loader_names_table"};
    for (const char* n : names)
      if (count < sizeof list / sizeof list[0])
        list[count++] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(syms.address(module, n))), n};
    list[count++] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)), "module_handle"};
  }
  std::string of(uint32_t v) const {
    for (size_t i = 0; i < count; ++i)
      if (list[i].address == v) return list[i].name;
    char text[16];
    snprintf(text, sizeof text, v < 0x10000 ? "%u" : "0x%08X", v);
    return text;
  }
  named list[12] = {};
  size_t count = 0;
};

int arguments_of(const char* entry) {
  const struct {
    const char* entry;
    int count;
  } counts[] = {{"_qXginitdat_dll", 7}, {"_qXgtypecheck", 5},          {"_qXgprogchain", 1},
                {"_qXgprogcheckexit", 1}, {"_qXgprogunchain", 1},       {"qX_ld_dynlnk_lib_check", 1},
                {"qX_ld_dynlnk_lib_init", 2}, {"qX_ld_load_ldnames", 1}, {"qX_ld_dynlnk_lib_deinit", 2}};
  for (const auto& c : counts)
    if (strcmp(c.entry, entry) == 0) return c.count;
  return 0;
}

void print_calls(const journal* log, const record_names& names) {
  for (const journal_call* c : journal_calls(log, nullptr)) {
    if (c->entry[0] == '<') continue;  // attach and detach
    std::string line = std::string(c->library) + "!" + c->entry + "(";
    for (int i = 0; i < arguments_of(c->entry); ++i) {
      if (i) line += ", ";
      // The type check's third argument: where the caller's arguments lie.
      if (i == 2 && strcmp(c->entry, "_qXgtypecheck") == 0) line += "arguments at ";
      line += names.of(c->args[i]);
    }
    printf("    %s)\n", line.c_str());
  }
}

void print_bytes(const char* what, const uint8_t* p, size_t n) {
  printf("  %-22s", what);
  for (size_t i = 0; i < n; ++i) printf(" %02X", p[i]);
  printf("\n");
}

}  // namespace

int main() {
  journal* log = journal_create();
  if (!log) {
    printf("cannot make the call journal\n");
    return 1;
  }

  // HKEY_LOCAL_MACHINE of this process, and only of this process, is a fresh key.
  const std::string own_key = "Software\\BraxilonDemo\\" + std::to_string(GetCurrentProcessId());
  HKEY own = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, own_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own,
                      nullptr) != ERROR_SUCCESS ||
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, own) != ERROR_SUCCESS) {
    printf("cannot make a private HKEY_LOCAL_MACHINE\n");
    return 1;
  }
  const std::string folder = build_path("tests/rt/v51s");
  printf("the run-time system, as installed for this host (HKLM is HKCU\\%s here):\n", own_key.c_str());
  if (!install_runtime(folder)) {
    printf("cannot write the product's keys\n");
    return 1;
  }

  int status = 0;
  const std::string path = build_path("module/braxilon.dll");
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    printf("cannot load %s (error %lu)\n", path.c_str(), GetLastError());
    status = 1;
  } else {
    printf("\nloaded %s at %p\n", path.c_str(), static_cast<void*>(module));
    const module_symbols syms(build_path("module/braxilon.syms"));
    const record_names names(syms, module);
    using program = int (*)(void*);
    const auto braxilon = reinterpret_cast<program>(reinterpret_cast<void*>(GetProcAddress(module, "BRAXILON")));
    printf("ZUMRILS loaded before the first call: %s\n", GetModuleHandleA("ZUMRILS") ? "yes" : "no");

    for (int call = 1; call <= 2 && braxilon; ++call) {
      uint8_t request_block[16];
      for (size_t i = 0; i < sizeof request_block; ++i) request_block[i] = static_cast<uint8_t>(i);
      memset(request_block + 5, 0xFF, 4);
      journal_clear(log);
      printf("\n%s call: BRAXILON(request block at %p)\n", call == 1 ? "first" : "second",
             static_cast<void*>(request_block));
      print_bytes("request block before:", request_block, sizeof request_block);
      const int result = braxilon(request_block);
      print_bytes("request block after:", request_block, sizeof request_block);
      int32_t stored;
      memcpy(&stored, request_block + 5, 4);
      printf("  status bytes %02X %02X %02X %02X: status %d\n", request_block[5], request_block[6],
             request_block[7], request_block[8], stored);
      printf("  return code: %d\n", result);
      char bound[MAX_PATH] = "(none)";
      if (HMODULE rts = GetModuleHandleA("ZUMRILS")) GetModuleFileNameA(rts, bound, sizeof bound);
      printf("  run-time library bound: %s\n", bound);
      printf("  run-time calls received, in order:\n");
      print_calls(log, names);
      if (stored != 4 || result != 0) status = 1;
    }
  }

  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegCloseKey(own);
  RegDeleteTreeA(HKEY_CURRENT_USER, own_key.c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\BraxilonDemo");  // only when no other host's key is left
  return status;
}
