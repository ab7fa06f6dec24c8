// braxilon-explain on hostile copies of the module that its file checks
// let through or refuse before any load: a damaged relocation, with the
// module's preferred base taken by a preloaded copy so that the loader
// relocates it; a damaged import name; a damaged version resource; a
// damaged TLS directory. The module is loaded only in the tool's child,
// so each must end within 10 s with exit code 2, one line on the error
// stream and nothing on the output: whatever the child did, crash, hang or
// Wine's own abort, becomes that line.
#include <gtest/gtest.h>
#include "explain/corrupt_image.h"
#include "explain/tool_run.h"
#include "module/harness.h"

namespace {

constexpr uint32_t opt_entry_point = offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint);

// The first relocation of the module now names the first bytes of its entry
// point: relocated, the entry's code is damaged and the place the
// relocation was for is left unrelocated.
void relocation_at_the_entry(image& m) {
  const uint32_t entry = m.rd32(m.optional + opt_entry_point);
  const uint32_t block = m.first_relocation_block();
  m.wr32(block, entry & ~0xFFFu);
  m.wr16(block + sizeof(IMAGE_BASE_RELOCATION), static_cast<uint16_t>(IMAGE_REL_BASED_HIGHLOW << 12 | (entry & 0xFFF)));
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

struct hostile_row {
  const char* name;
  void (*patch)(image& m);
  bool preferred_base_taken;
  const char* says;  // part of the one line
};
void PrintTo(const hostile_row& r, std::ostream* os) { *os << r.name; }

const hostile_row hostile_rows[] = {
    {"RelocationDamagedAwayFromItsBase", &relocation_at_the_entry, true, "braxilon-explain: "},
    {"ImportNameDamaged", &import_name, false,
     "imports \"GetModuleHandleX\" from \"KERNEL32.dll\", which that library does not export"},
    {"VersionResourceDamaged", &version_resource, false, "braxilon-explain: "},
    {"TlsDirectoryDamaged", &tls_directory, false, "braxilon-explain: "},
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
  const tool_run run = run_tool(args);
  expect_bad_use(run, r.says);
  EXPECT_LT(run.took_ms, 10000u) << run.err;
  DeleteFileA(file.c_str());
  DeleteFileA(holder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, ExplainHostile, testing::ValuesIn(hostile_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
