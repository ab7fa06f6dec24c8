// The helpers of the test support library that the module's tests build
// on: a child's environment, register-exact calls, symbol files, import
// patching, a library loaded away from its preferred base (a stand-in
// run-time library, whose thunks must still work), hand-made stubs and
// paths in the build tree.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "support/journal.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

template <class F = uint32_t (*)()>
F entry(HMODULE h, const char* name) {
  FARPROC p = GetProcAddress(h, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

// Each variable named once in the environment block, with the value given.
TEST(StandinChild, DISABLED_SeesEachVariableOnce) {
  for (const char* name : {"BRAXILON_CHILD_VALUE", "BRAXILON_CHILD_OTHER"}) {
    const std::string prefix = std::string(name) + "=";
    std::vector<std::string> found;
    char* block = GetEnvironmentStringsA();
    for (const char* v = block; *v; v += strlen(v) + 1)
      if (_strnicmp(v, prefix.c_str(), prefix.size()) == 0) found.push_back(v + prefix.size());
    FreeEnvironmentStringsA(block);
    EXPECT_EQ(found, std::vector<std::string>{strcmp(name, "BRAXILON_CHILD_VALUE") == 0 ? "42" : "43"}) << name;
  }
}

// A variable set for a child takes the place of ours of the same name, in
// whatever case ours is written: the child has it once, with its value.
TEST(StandinSupport, AChildsVariablesTakeThePlaceOfOurs) {
  SetEnvironmentVariableA("BRAXILON_CHILD_VALUE", "ours");
  SetEnvironmentVariableA("braxilon_child_other", "ours");
  char self[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, self, sizeof self);
  process_start how;
  how.keep_output = false;
  how.environment = {{"BRAXILON_CHILD_VALUE", "42"}, {"BRAXILON_CHILD_OTHER", "43"}};
  started_process child = start_process(
      self, {"--gtest_filter=StandinChild.DISABLED_SeesEachVariableOnce", "--gtest_also_run_disabled_tests"}, how);
  SetEnvironmentVariableA("BRAXILON_CHILD_VALUE", nullptr);
  SetEnvironmentVariableA("braxilon_child_other", nullptr);
  ASSERT_NE(child.pi.hProcess, nullptr) << child.command;
  const process_run run = wait_for_process(child, 60000);
  ASSERT_TRUE(run.ran);
  EXPECT_EQ(run.code, 0u);
}

TEST(StandinSupport, CallWithRegistersThroughADoNothingTarget) {
  auto* ret = static_cast<unsigned char*>(VirtualAlloc(nullptr, 16, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(ret, nullptr);
  ret[0] = 0xC3;
  reg_set in = {0x10101010, 0x20202020, 0x30303030, 0x40404040, 0, 0x60606060, 0x70707070, 0x80808080, 0, 0};
  reg_set out = {};
  const uint32_t args[3] = {1, 2, 3};
  EXPECT_EQ(call_with_registers(ret, &in, &out, args, 3), in.eax);
  const uint32_t* a = &in.eax;
  const uint32_t* b = &out.eax;
  for (int i = 0; i < 8; ++i) {
    if (i != 4) {
      EXPECT_EQ(b[i], a[i]) << "register " << i;
    }
  }
  EXPECT_EQ(out.esp, out.esp_at_call);
}

TEST(StandinSupport, SymbolFileWithAndWithoutTheLeadingUnderscore) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  const std::string path = std::string(folder) + "braxilon-test-" + std::to_string(GetCurrentProcessId()) + ".syms";
  {
    std::ofstream f(path);
    f << "10000000 A __image_base__\n10002010 B _rts_handle\n10001000 T __qXgtypecheck_like\n"
         "         U _undefined\n10003000 D rts_path\n";
  }
  const module_symbols syms(path);
  DeleteFileA(path.c_str());
  ASSERT_TRUE(syms.ok());
  auto* base = reinterpret_cast<HMODULE>(0x20000000);
  EXPECT_EQ(syms.address(base, "rts_handle"), reinterpret_cast<void*>(0x20002010));
  EXPECT_EQ(syms.address(base, "_rts_handle"), reinterpret_cast<void*>(0x20002010));
  EXPECT_EQ(syms.rva("_qXgtypecheck_like"), 0x1000u);
  EXPECT_EQ(syms.rva("_rts_path"), 0x3000u);
  EXPECT_FALSE(syms.has("undefined"));
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(syms.address(base, "missing"), nullptr), "no symbol missing");
}

uint32_t fake_calls;
DWORD WINAPI fake_tick_count() {
  ++fake_calls;
  return 4242;
}

TEST(StandinSupport, ReplaceImportPatchesTheImportAddressTable) {
  void* const fake = reinterpret_cast<void*>(fake_tick_count);
  HMODULE exe = GetModuleHandleA(nullptr);
  void* old = replace_import(exe, "kernel32.DLL", "GetTickCount", fake);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(GetTickCount(), 4242u);
  EXPECT_EQ(replace_import(exe, "KERNEL32.dll", "GetTickCount", old), fake);
  EXPECT_NE(GetTickCount(), 4242u);
  EXPECT_EQ(fake_calls, 1u);
  EXPECT_NONFATAL_FAILURE(replace_import(exe, "KERNEL32.dll", "NoSuchFunction", nullptr), "does not import");
}

TEST(StandinSupport, LoadModuleAwayRelocatesAndTheThunksStillWork) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  const std::string path = build_path("tests/rt/v60s/ZUMRILS.DLL");
  HMODULE h = load_module_away(path.c_str());
  ASSERT_NE(h, nullptr);
  std::ifstream file(path.c_str(), std::ios::binary);  // the mapped header holds the new base
  std::vector<char> head(4096);
  file.read(head.data(), head.size());
  const auto* file_nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
      head.data() + reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data())->e_lfanew);
  EXPECT_NE(reinterpret_cast<uintptr_t>(h), file_nt->OptionalHeader.ImageBase);
  EXPECT_EQ(entry(h, "_qXgprogcheckexit")(), JOURNAL_DEFAULT_ENTRY_RESULT);
  EXPECT_EQ(journal_count(j, "ZUMRILS", "_qXgprogcheckexit"), 1);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(GetProcAddress(h, "qX_QXid"))[88], 6);
}

TEST(StandinSupport, MadeStubHasTheStubLayout) {
  const uint32_t slot = 0x12345678;
  unsigned char* stub = make_test_stub(reinterpret_cast<const void*>(static_cast<uintptr_t>(slot)), "WEXtest");
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stub) % 16, 0u);
  const unsigned char want[] = {0xFF, 0x15, 0x78, 0x56, 0x34, 0x12, 'W', 'E', 'X', 't', 'e', 's', 't', 0};
  EXPECT_EQ(memcmp(stub, want, sizeof want), 0);
  EXPECT_EQ(stub_section(GetModuleHandleA(nullptr)).address, nullptr) << "the test program has no stub section";
  EXPECT_TRUE(build_path("tests/rt/v51s/").size() > 1 && build_path("tests/rt/v51s/").back() == '\\');
  EXPECT_NE(GetFileAttributesA(build_path("tests/rt/v51s/ZUMRILS.DLL").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
