// The Windows layout the suite runs in, and the product's keys written to the
// real HKEY_LOCAL_MACHINE as a 32-bit installer writes them. The test run
// names its layout in BRAXILON_WINE_LAYOUT (wine-run passes it on): "win32",
// 32-bit Windows, or "wow64", 64-bit Windows with this 32-bit process under
// WoW64. Each case checks the layout really is the one asked for, so a run
// meant for one cannot pass in the other.
#include <gtest/gtest.h>
#include <algorithm>
#include "support/harness.h"
#include "support/tool_run.h"

namespace {

bool wow64_asked() {
  char layout[16] = {};
  const DWORD n = GetEnvironmentVariableA("BRAXILON_WINE_LAYOUT", layout, sizeof layout);
  const std::string asked(layout, n < sizeof layout ? n : 0);
  EXPECT_TRUE(asked == "win32" || asked == "wow64") << "no layout asked for: '" << asked << "'";
  return asked == "wow64";
}

// The machine field of a PE file's header, 0 when it cannot be read.
WORD machine_of(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  unsigned char head[1024] = {};
  DWORD got = 0;
  ReadFile(file, head, sizeof head, &got, nullptr);
  CloseHandle(file);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head);
  if (got < sizeof *dos || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
      static_cast<DWORD>(dos->e_lfanew) + 6 > got)
    return 0;
  WORD machine;
  memcpy(&machine, head + dos->e_lfanew + 4, 2);
  return machine;
}

TEST(WindowsLayout, AsAskedFor) {
  const bool wow64 = wow64_asked();
  BOOL is_wow64 = TRUE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &is_wow64));
  EXPECT_EQ(is_wow64 != FALSE, wow64) << "IsWow64Process";

  char wow64_dir[MAX_PATH] = {};
  const UINT n = GetSystemWow64DirectoryA(wow64_dir, sizeof wow64_dir);
  if (wow64) {
    EXPECT_GT(n, 0u);
    EXPECT_STRCASEEQ(wow64_dir, "C:\\windows\\syswow64");
  } else {
    EXPECT_EQ(n, 0u) << wow64_dir;
  }

  // system32 as this process sees it holds 32-bit libraries: under WoW64 it
  // is syswow64 behind the name; with the redirection off, system32 holds the
  // 64-bit ones.
  char system_dir[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryA(system_dir, sizeof system_dir), 0u);
  EXPECT_STRCASEEQ(system_dir, "C:\\windows\\system32");
  const std::string kernel32 = std::string(system_dir) + "\\kernel32.dll";
  EXPECT_EQ(machine_of(kernel32), IMAGE_FILE_MACHINE_I386);
  void* redirection = nullptr;
  const BOOL off = Wow64DisableWow64FsRedirection(&redirection);
  EXPECT_EQ(off != FALSE, wow64) << "file system redirection";
  if (off) {
    EXPECT_EQ(machine_of(kernel32), IMAGE_FILE_MACHINE_AMD64);
    Wow64RevertWow64FsRedirection(redirection);
  }
}

constexpr char vendor_key[] = "Software\\Talverin";
constexpr char product_key[] = "Software\\Talverin\\Quillmere";
constexpr char product_key_64_view[] = "Software\\WOW6432Node\\Talverin\\Quillmere";

// Opens key of HKEY_LOCAL_MACHINE for reading with view flags; the result
// of RegOpenKeyExA.
LONG try_open(const char* key, REGSAM view) {
  HKEY k;
  const LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &k);
  if (r == ERROR_SUCCESS) RegCloseKey(k);
  return r;
}

void write_text(const std::string& key, const char* name, const std::string& text) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS)
      << key;
  EXPECT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// The vendor's key is the case's own: gone before it starts (from an earlier
// run that stopped early) and after it ends, on every path.
class RealMachineKeys : public testing::Test {
 protected:
  void SetUp() override { remove(); }
  void TearDown() override {
    remove();
    EXPECT_EQ(try_open(vendor_key, KEY_WOW64_32KEY), ERROR_FILE_NOT_FOUND) << "left behind";
    EXPECT_EQ(try_open(vendor_key, KEY_WOW64_64KEY), ERROR_FILE_NOT_FOUND) << "left behind";
  }
  // Without view flags a 32-bit process deletes in the view it writes to;
  // the 64-bit view is cleared through a key opened in it.
  static void remove() {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, vendor_key);
    HKEY software;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &software) == ERROR_SUCCESS) {
      RegDeleteTreeA(software, "Talverin");
      RegCloseKey(software);
    }
  }
};

// A 32-bit installer of the run-time writes the product's keys with the plain
// HKEY_LOCAL_MACHINE; on 64-bit Windows they land in the 32-bit view, and
// the module, which opens its keys without view flags, reads them there.
TEST_F(RealMachineKeys, LandInTheViewTheModuleReads) {
  const bool wow64 = wow64_asked();
  const std::string folder = build_path("tests/rt/v51s");
  write_text(std::string(product_key) + "\\5.1\\COBOL", "Version", "5.1");
  write_text(std::string(product_key) + "\\5.1\\COBOL\\5.1\\Install", "BIN", folder);

  EXPECT_EQ(try_open(product_key, KEY_WOW64_32KEY), ERROR_SUCCESS) << "32-bit view";
  if (wow64) {
    EXPECT_EQ(try_open(product_key, KEY_WOW64_64KEY), ERROR_FILE_NOT_FOUND) << "64-bit view";
    EXPECT_EQ(try_open(product_key_64_view, KEY_WOW64_64KEY), ERROR_SUCCESS) << "WOW6432Node";
  } else {
    // 32-bit Windows has one view: the flags change nothing.
    EXPECT_EQ(try_open(product_key, KEY_WOW64_64KEY), ERROR_SUCCESS) << "64-bit view";
    EXPECT_EQ(try_open(product_key_64_view, KEY_WOW64_64KEY), ERROR_FILE_NOT_FOUND) << "WOW6432Node";
  }

  // Discovery, from the registry alone: nothing is on the loader's path.
  module_under_test m = load_module();
  const auto check = [](const void* stub) { reinterpret_cast<uint32_t (*)(uint32_t)>(const_cast<void*>(stub))(0); };
  EXPECT_FALSE(call_reaching_failure(m, check, m.stub("qX_ld_dynlnk_lib_check"))) << "no library found";
  HMODULE library = GetModuleHandleA((folder + "\\ZUMRILS.DLL").c_str());
  ASSERT_NE(library, nullptr) << "not loaded from " << folder;
  EXPECT_EQ(m.var<HMODULE>("rts_handle"), library);
  EXPECT_EQ(m.var<uint8_t>("found_via_registry"), 1);
  EXPECT_EQ(m.var<uint8_t>("used_default_version"), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(m.symbol("rts_path"))), folder + "\\WEXOS.DLL");
  EXPECT_EQ(m.target_of("qX_ld_dynlnk_lib_check"),
            reinterpret_cast<const void*>(GetProcAddress(library, "qX_ld_dynlnk_lib_check")));
}

// Keys that a 64-bit installer wrote, in the 64-bit view only: the module
// reads the 32-bit one and finds nothing, and braxilon-explain says where
// the keys are.
TEST_F(RealMachineKeys, ExplainNamesTheOtherView) {
  const bool wow64 = wow64_asked();
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(product_key) + "\\5.1\\COBOL").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const tool_run run = run_tool({"--dll", module_path(""), "--entry", "qX_ld_dynlnk_lib_check"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  if (wow64) {
    EXPECT_TRUE(has("           missing in the 32-bit view of the registry that this 32-bit process reads; the key "
                    "exists in the 64-bit view (a 64-bit installer wrote it)"))
        << run.out;
    EXPECT_EQ(line_starting(lines, "fix      "),
              "fix      the product's keys are only in the 64-bit view of the registry: install the run-time with its "
              "32-bit installer, or write the keys in the 32-bit view (WOW6432Node)")
        << run.out;
    EXPECT_NE(line_starting(lines, "wow64    "), "") << run.out;
  } else {
    // One view: the keys are there, and the module reads them.
    EXPECT_TRUE(has("  key      \"HKLM\\Software\\Talverin\\Quillmere\": opened")) << run.out;
    EXPECT_EQ(line_starting(lines, "wow64    "), "") << run.out;
  }
}

}  // namespace
