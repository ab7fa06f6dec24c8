// Discovery in the loaded module without the product's registry keys: a
// library already in the process, else the bare names through the loader's
// standard search, one pass per selector letter.
#include <gtest/gtest.h>
#include "support/harness.h"
#include "support/recorders.h"

namespace {

using entry1 = uint32_t (*)(uint32_t);

void call_stub(const void* stub) { reinterpret_cast<entry1>(const_cast<void*>(stub))(0); }

struct discovery_row {
  const char* name;
  std::vector<const char*> preload;     // "variant/FILE" loaded by the test first
  std::vector<const char*> runtime;     // folders on the search path
  std::vector<std::string> loads;       // what the module asks LoadLibraryA for, in order
  const char* accepted;                 // base name of the library in rts_handle, or null
  uint8_t rts_preloaded, version_rejected;
  const char* rts_path;
  std::vector<std::string> version_records;  // where qX_QXid is looked up (base names)
  const char* refused;                  // "variant/FILE" of the last library refused and unloaded, "" none
};
void PrintTo(const discovery_row& r, std::ostream* os) { *os << r.name; }

class Discovery : public testing::TestWithParam<discovery_row> {};

// rts_handle as the version check finds it at each look-up of qX_QXid.
HMODULE volatile* watched_rts_handle = nullptr;
std::vector<HMODULE> rts_handle_at_check;
void note_rts_handle(HMODULE, const char* name) {
  if (strcmp(name, "qX_QXid") == 0) rts_handle_at_check.push_back(HMODULE{*watched_rts_handle});
}

TEST_P(Discovery, FindsAndChecks) {
  const discovery_row& r = GetParam();
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  for (const char* p : r.preload) {
    std::string path = build_path("tests/rt/") + p + ".DLL";
    for (char& c : path) if (c == '/') c = '\\';
    ASSERT_NE(LoadLibraryA(path.c_str()), nullptr) << path;
  }
  use_runtime(r.runtime);
  module_under_test m = load_module();
  install_recorders(m);
  watched_rts_handle = &m.var<HMODULE volatile>("rts_handle");
  rts_handle_at_check.clear();
  on_lookup(note_rts_handle);
  const bool failed = call_reaching_failure(m, call_stub, m.stub("qX_ld_dynlnk_lib_check"));
  on_lookup(nullptr);
  EXPECT_EQ(failed, r.accepted == nullptr);
  const import_log log = recorded();
  EXPECT_EQ(log.load_library, r.loads);
  HMODULE want = r.accepted ? GetModuleHandleA(r.accepted) : nullptr;
  if (r.accepted) {
    ASSERT_NE(want, nullptr);
  }
  EXPECT_EQ(m.var<HMODULE>("rts_handle"), want);
  EXPECT_EQ(m.var<uint8_t>("rts_preloaded"), r.rts_preloaded);
  EXPECT_EQ(m.var<uint8_t>("version_rejected"), r.version_rejected);
  EXPECT_EQ(m.var<uint8_t>("found_via_registry"), 0);
  EXPECT_STREQ(static_cast<const char*>(m.symbol("rts_path")), r.rts_path);
  const std::string refused = *r.refused ? build_path((std::string("tests/rt/") + r.refused + ".DLL").c_str()) : "";
  EXPECT_EQ(_stricmp(static_cast<const char*>(m.symbol("refused_path")), refused.c_str()), 0)
      << static_cast<const char*>(m.symbol("refused_path")) << " is not " << refused;
  EXPECT_EQ(m.var<LONG>("bind_lock"), 0);
  EXPECT_EQ(log.reg_opened, log.reg_closed) << "no key left open";
  std::vector<std::string> examined;
  for (size_t i = 0; i < log.get_proc_address.size(); ++i)
    if (log.get_proc_address[i] == "qX_QXid") examined.push_back(log.get_proc_address_in[i]);
  EXPECT_EQ(examined, r.version_records);
  // No library is in rts_handle before the check has accepted it.
  EXPECT_EQ(rts_handle_at_check, std::vector<HMODULE>(r.version_records.size(), nullptr));
  // A refused library that discovery loaded is unloaded again.
  for (const std::string& name : r.loads)
    if (!r.accepted || name.rfind(r.accepted, 0) != 0) {
      EXPECT_EQ(GetModuleHandleA(name.c_str()), nullptr) << name << " stays loaded";
    }
}

const discovery_row discovery_rows[] = {
    {"BothLoadedOnlyMIsChecked", {"v51s/ZUMRILS", "v51m/ZUMRILM"}, {}, {}, "ZUMRILM", 1, 0, "", {"ZUMRILM"}, ""},
    {"LoadedMRefusedSNotConsidered", {"v40m/ZUMRILM", "v51s/ZUMRILS"}, {}, {}, nullptr, 1, 1, "", {"ZUMRILM"}, ""},
    {"LoadedOldLibraryIsNotReplaced", {"v40s/ZUMRILS"}, {"v51s"}, {}, nullptr, 1, 1, "", {"ZUMRILS"}, ""},
    {"NothingInstalled", {}, {}, {"ZUMRILS", "ZUMRILM"}, nullptr, 0, 0, "", {}, ""},
    {"BareSelectorS", {}, {"v51s"}, {"ZUMRILS"}, "ZUMRILS", 0, 0, "WEXOS.DLL", {"ZUMRILS"}, ""},
    {"OnlyMInstalled", {}, {"v51m"}, {"ZUMRILS", "ZUMRILM"}, "ZUMRILM", 0, 0, "WEXOM.DLL", {"ZUMRILM"}, ""},
    {"SRefusedThenM", {}, {"v40s", "v51m"}, {"ZUMRILS", "ZUMRILM"}, "ZUMRILM", 0, 0, "WEXOM.DLL",
     {"ZUMRILS", "ZUMRILM"}, "v40s/ZUMRILS"},
    {"BothRefused", {}, {"v40s", "v40m"}, {"ZUMRILS", "ZUMRILM"}, nullptr, 0, 1, "", {"ZUMRILS", "ZUMRILM"},
     "v40m/ZUMRILM"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Discovery, testing::ValuesIn(discovery_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryRefused, RefusedLibraryIsUnloaded) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  use_runtime({"v40s"});
  module_under_test m = load_module();
  install_recorders(m);
  EXPECT_TRUE(call_reaching_failure(m, call_stub, m.stub("qX_ld_dynlnk_lib_check")));
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "<attach>").size(), 1u);
  EXPECT_EQ(journal_calls(j, "ZUMRILS", "<detach>").size(), 1u);
  EXPECT_EQ(recorded().free_library.size(), 1u);
  EXPECT_EQ(m.var<uint8_t>("found_major"), 4);
  EXPECT_EQ(m.var<uint8_t>("found_minor"), 0);
}

}  // namespace
