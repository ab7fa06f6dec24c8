// check_runtime_version of the loaded module, built with various binding
// requirements, against the real stand-in libraries and their version
// records.
#include <gtest/gtest.h>
#include <algorithm>
#include "support/harness.h"
#include "support/recorders.h"

namespace {

using check_fn = HMODULE (*)(const char* base_name, HMODULE handle);

struct version_row {
  const char* module;      // module variant ("" as configured: rule 0x04, 5.1, selector flags 0)
  const char* library;     // stand-in "variant/FILE"
  char selector;           // byte 6 of the base name handed to the check
  uint8_t before_major, before_minor;  // found version left by an earlier check
  bool accepted;
  uint8_t found_major, found_minor;
  bool record_read;        // qX_QXid looked up
};

void PrintTo(const version_row& r, std::ostream* os) {
  *os << (*r.module ? r.module : "default") << " " << r.library << " " << r.selector;
}

class VersionCheck : public testing::TestWithParam<version_row> {};

TEST_P(VersionCheck, AcceptsOrRefuses) {
  const version_row& r = GetParam();
  module_under_test m = load_module(r.module);
  install_recorders(m);
  std::string path = build_path("tests/rt/") + r.library + ".DLL";
  std::replace(path.begin(), path.end(), '/', '\\');
  HMODULE library = LoadLibraryA(path.c_str());
  ASSERT_NE(library, nullptr) << path;
  m.var<uint8_t>("found_major") = r.before_major;
  m.var<uint8_t>("found_minor") = r.before_minor;
  char base_name[8] = {'Z', 'U', 'M', 'R', 'I', 'L', r.selector, 0};
  const HMODULE result = reinterpret_cast<check_fn>(m.symbol("check_runtime_version"))(base_name, library);
  EXPECT_EQ(result, r.accepted ? library : nullptr);
  EXPECT_EQ(m.var<uint8_t>("version_rejected"), r.accepted ? 0 : 1);
  EXPECT_EQ(m.var<uint8_t>("found_major"), r.found_major);
  EXPECT_EQ(m.var<uint8_t>("found_minor"), r.found_minor);
  const std::vector<std::string> lookups = recorded().get_proc_address;
  EXPECT_EQ(std::count(lookups.begin(), lookups.end(), "qX_QXid"), r.record_read ? 1 : 0);
  EXPECT_EQ(GetModuleHandleA(path.c_str()), library) << "the check never unloads";
}

const version_row version_rows[] = {
    // At least 5.1, either variant.
    {"", "v51s/ZUMRILS", 'S', 1, 0, true, 5, 1, true},
    {"", "v52s/ZUMRILS", 'S', 1, 0, true, 5, 2, true},
    {"", "v60s/ZUMRILS", 'S', 1, 0, true, 6, 0, true},
    {"", "v50s/ZUMRILS", 'S', 1, 0, false, 5, 0, true},
    {"", "v49s/ZUMRILS", 'S', 1, 0, false, 4, 9, true},
    {"", "v51m/ZUMRILM", 'M', 1, 0, true, 5, 1, true},
    {"", "v4_200s/ZUMRILS", 'S', 1, 0, false, 4, 200, true},  // major first
    {"req52", "v516s/ZUMRILS", 'S', 1, 0, true, 5, 16, true},  // the whole minor byte
    {"", "noid_s/ZUMRILS", 'S', 1, 0, false, 1, 0, true},   // no record: counts as 1.0
    {"", "noid_s/ZUMRILS", 'S', 6, 0, true, 6, 0, true},    // no record: the earlier version stands
    // At most 5.1.
    {"rule08", "v50s/ZUMRILS", 'S', 1, 0, true, 5, 0, true},
    {"rule08", "v51s/ZUMRILS", 'S', 1, 0, true, 5, 1, true},
    {"rule08", "v52s/ZUMRILS", 'S', 1, 0, false, 5, 2, true},
    {"rule08", "v60s/ZUMRILS", 'S', 1, 0, false, 6, 0, true},
    // Exactly 5.1.
    {"rule02", "v51s/ZUMRILS", 'S', 1, 0, true, 5, 1, true},
    {"rule02", "v50s/ZUMRILS", 'S', 1, 0, false, 5, 0, true},
    {"rule02", "v52s/ZUMRILS", 'S', 1, 0, false, 5, 2, true},
    // Older or newer: everything, but the record is read.
    {"rule0c", "v40s/ZUMRILS", 'S', 1, 0, true, 4, 0, true},
    {"rule0c", "v60s/ZUMRILS", 'S', 1, 0, true, 6, 0, true},
    // Any version: the record is not looked up.
    {"rule00", "v40s/ZUMRILS", 'S', 9, 9, true, 9, 9, false},
    {"rule01", "v40s/ZUMRILS", 'S', 9, 9, true, 9, 9, false},
    // Fixed selectors.
    {"sel05", "v51s/ZUMRILS", 'S', 1, 0, false, 5, 1, true},
    {"sel05", "v51m/ZUMRILM", 'm', 1, 0, true, 5, 1, true},
    {"sel04", "v51s/ZUMRILS", 's', 1, 0, true, 5, 1, true},
    {"sel04", "v51m/ZUMRILM", 'M', 1, 0, false, 5, 1, true},
    {"sel01", "v51s/ZUMRILS", 'S', 1, 0, true, 5, 1, true},  // M wanted for loading, not enforced
};

INSTANTIATE_TEST_SUITE_P(Rows, VersionCheck, testing::ValuesIn(version_rows));

}  // namespace
