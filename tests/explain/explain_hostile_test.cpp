// braxilon-explain on hostile copies of the module that its file checks
// let through or refuse before any load: a damaged relocation, with the
// module's preferred base taken by a preloaded copy so that the loader
// relocates it; a damaged import name; a damaged version resource; a
// damaged TLS directory; an entry point that never returns; a binder that
// faults. The module is loaded only in the tool's child, so each must end
// within 10 s with exit code 2, one line on the error stream and nothing on
// the output: whatever the child did, crash, hang or Wine's own abort,
// becomes that line.
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>
#include "explain/corrupt_image.h"
#include "support/tool_run.h"
#include "support/harness.h"
#include "support/process.h"

namespace {

constexpr uint32_t opt_entry_point = offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint);

// The first relocation of the module now names the first bytes of the
// binder's way in, lazy_binder: relocated, its code is damaged (and the
// place the relocation was for is left unrelocated).
uint32_t binder_rva();
void relocation_in_the_binder(image& m) {
  const uint32_t at = binder_rva();
  const uint32_t block = m.first_relocation_block();
  m.wr32(block, at & ~0xFFFu);
  m.wr16(block + sizeof(IMAGE_BASE_RELOCATION), static_cast<uint16_t>(IMAGE_REL_BASED_HIGHLOW << 12 | (at & 0xFFF)));
}

// The name of an import the module calls at its attach, one letter changed.
void import_name(image& m) {
  const std::string name = "GetModuleHandleA";
  const auto at = std::search(m.b.begin(), m.b.end(), name.c_str(), name.c_str() + name.size() + 1);
  ASSERT_NE(at, m.b.end());
  at[name.size() - 1] = 'X';
}

// The size of the version resource's data, as its resource data entry holds it.
void version_resource(image& m) {
  const uint32_t root = m.offset_of(m.rd32(m.directory(IMAGE_DIRECTORY_ENTRY_RESOURCE)));
  // Below the root: the type RT_VERSION, then its first name and first language.
  const auto entry_of = [&](uint32_t directory, uint32_t id) -> uint32_t {
    const uint32_t count = (m.rd32(directory + 12) & 0xFFFF) + (m.rd32(directory + 12) >> 16);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t e = directory + 16 + 8 * i;
      if (id == 0 || m.rd32(e) == id) return m.rd32(e + 4);
    }
    ADD_FAILURE() << "no resource " << id;
    return 0;
  };
  const uint32_t names = root + (entry_of(root, 16) & 0x7FFFFFFF);
  const uint32_t languages = root + (entry_of(names, 0) & 0x7FFFFFFF);
  const uint32_t data = root + entry_of(languages, 0);
  m.wr32(data + 4, 0xFFFFFFF0);
}

// A TLS directory at the start of the code: its addresses are instructions.
void tls_directory(image& m) {
  m.wr32(m.directory(IMAGE_DIRECTORY_ENTRY_TLS), m.rd32(m.optional + opt_entry_point));
  m.wr32(m.directory(IMAGE_DIRECTORY_ENTRY_TLS) + 4, sizeof(IMAGE_TLS_DIRECTORY32));
}

// The entry point's first instruction a jump to itself: the attach never returns.
void entry_point_loops(image& m) {
  const uint32_t entry = m.offset_of(m.rd32(m.optional + opt_entry_point));
  m.b[entry] = 0xEB;
  m.b[entry + 1] = 0xFE;
}

// The binder's way in, lazy_binder, is `ud2`: the first binding faults.
uint32_t binder_rva() { return module_symbols(build_path("module/braxilon.syms")).rva("lazy_binder"); }
void binder_faults(image& m) {
  const uint32_t at = m.offset_of(binder_rva());
  ASSERT_NE(at, 0u);
  m.b[at] = 0x0F;
  m.b[at + 1] = 0x0B;
}

struct hostile_row {
  const char* name;
  void (*patch)(image& m);
  bool preferred_base_taken;
  const char* says;  // part of the one line
};
void PrintTo(const hostile_row& r, std::ostream* os) { *os << r.name; }

const hostile_row hostile_rows[] = {
    // Where the damaged code goes depends on the toolchain: a fault, or an end
    // before the record is whole; either is the child's, never the tool's.
    {"RelocationDamagedAwayFromItsBase", &relocation_in_the_binder, true, "the process that loaded"},
    {"ImportNameDamaged", &import_name, false,
     "imports \"GetModuleHandleX\" from \"KERNEL32.dll\", which that library does not export"},
    {"VersionResourceDamaged", &version_resource, false, "a corrupt image (its version resource is damaged)"},
    {"TlsDirectoryDamaged", &tls_directory, false, "a corrupt image (the TLS directory's data lies outside the sections)"},
    {"EntryPointLoops", &entry_point_loops, false, "made no progress for 6 seconds (no call to the system, no end) and was stopped, no report"},
    {"BinderFaults", &binder_faults, false, "crashed the process that loaded it (exception 0xC000001D at 0x"},
};

class ExplainHostile : public testing::TestWithParam<hostile_row> {};

TEST_P(ExplainHostile, OneLineExitTwoWithinTenSeconds) {
  const hostile_row& r = GetParam();
  image m = module_image();
  ASSERT_GT(m.b.size(), 0x400u);
  r.patch(m);
  const std::string file = write_temp(std::string("braxilon-hostile-") + r.name, m.b);
  std::vector<std::string> args = {"--dll", file};
  registry_sandbox sandbox;
  args.insert(args.end(), {"--hklm", sandbox.root()});
  // A copy of the good module, loaded first, holds the preferred base.
  const std::string holder = write_temp("braxilon-base-holder", read_file_bytes(module_path("")));
  if (r.preferred_base_taken) args.insert(args.end(), {"--preload", holder});
  // Stopped at the bound, so that a tool whose own limit is gone fails here.
  const tool_run run = run_tool(args, 10000);
  expect_bad_use(run, r.says);
  EXPECT_LT(run.took_ms, 10000u) << run.err;
  // A fault in the module is placed in it, relative to its base.
  if (r.patch == &binder_faults) {
    char place[64];
    snprintf(place, sizeof place, ".dll\"+0x%X), no report", binder_rva());
    EXPECT_NE(run.err.find(place), std::string::npos) << run.err;
  }
  DeleteFileA(file.c_str());
  DeleteFileA(holder.c_str());
}

// How many processes whose parent is the process parent have not ended
// within wait_ms; those are stopped.
int children_left(unsigned long parent, DWORD wait_ms) {
  HANDLE all = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 p = {};
  p.dwSize = sizeof p;
  const ULONGLONG until = GetTickCount64() + wait_ms;
  int left = 0;
  for (BOOL more = Process32First(all, &p); more; more = Process32Next(all, &p)) {
    if (p.th32ParentProcessID != parent) continue;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, p.th32ProcessID);
    if (!h) continue;  // ended already
    const ULONGLONG now = GetTickCount64();
    if (WaitForSingleObject(h, now < until ? static_cast<DWORD>(until - now) : 0) != WAIT_OBJECT_0) {
      ++left;
      TerminateProcess(h, 1);
    }
    CloseHandle(h);
  }
  CloseHandle(all);
  return left;
}

// The tool stopped while its child hangs: the child ends with it.
TEST(ExplainHostileEnd, ChildEndsWithTheTool) {
  image m = module_image();
  ASSERT_GT(m.b.size(), 0x400u);
  entry_point_loops(m);
  const std::string file = write_temp("braxilon-hostile-stopped", m.b);
  registry_sandbox sandbox;
  const process_run run =
      run_process(build_path("module/braxilon-explain.exe"), {"--dll", file, "--hklm", sandbox.root()}, "", 1500);
  EXPECT_FALSE(run.ran);
  EXPECT_EQ(children_left(run.id, 5000), 0);
  DeleteFileA(file.c_str());
}

// The tool stopped while it runs from its copy in the host's folder: the
// copy ends with it, and its file is gone.
TEST(ExplainHostileEnd, PlacedCopyGoesWithTheTool) {
  image m = module_image();
  ASSERT_GT(m.b.size(), 0x400u);
  entry_point_loops(m);
  const std::string file = write_temp("braxilon-hostile-placed", m.b);
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string host = std::string(temp) + "braxilon-hostile-host-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(host.c_str(), nullptr);
  registry_sandbox sandbox;
  const process_run run = run_process(build_path("module/braxilon-explain.exe"),
                                      {"--dll", file, "--hklm", sandbox.root(), "--host-dir", host}, "", 1500);
  EXPECT_FALSE(run.ran);
  EXPECT_EQ(children_left(run.id, 5000), 0);
  // The copy's file goes once nothing holds it.
  bool gone = false;
  for (int tries = 0; !gone && tries < 50; ++tries, Sleep(100)) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((host + "\\*.exe").c_str(), &found);
    gone = h == INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
  EXPECT_TRUE(gone) << "a copy of the tool is left in " << host;
  EXPECT_TRUE(RemoveDirectoryA(host.c_str()));
  DeleteFileA(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, ExplainHostile, testing::ValuesIn(hostile_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
