// braxilon-explain's model and verdict in-process, from made-up event
// traces: each row is what a child could have seen, and the model's and
// the verdict's answer to it, a row for each branch of the fix choice. No
// Wine child, no module: the stages that make no system call take any
// trace.
#include <gtest/gtest.h>
#include <algorithm>
#include "explain/model/first_call.h"
#include "explain/model/verdict.h"

namespace {

constexpr uint32_t lib = 0x10000000, other = 0x20000000;
const char dir[] = "C:\\rt";

event ev(event_kind k, int entry) {
  event e{k, entry, {}, {}, {}, {}, 0};
  e.library.search = -1;
  return e;
}
event probe(const char* name, uint32_t h, const char* file = "") {
  event e = ev(event_kind::probe, 0);
  e.library.asked = name, e.library.handle = h, e.library.file = file;
  return e;
}
event load(const char* name, uint32_t h, uint32_t error, const char* file = "", int entry = 0) {
  event e = ev(event_kind::load, entry);
  e.library = {name, h, error, file, -1};
  return e;
}
event unload(uint32_t h) {
  event e = ev(event_kind::unload, 0);
  e.library.handle = h, e.library.error = 1;
  return e;
}
event lookup(const char* name, uint32_t h, bool found, int entry = 0, int version = -1) {
  event e = ev(event_kind::lookup, entry);
  e.lookup = {name, h, found, found ? 0u : 127u, "C:\\rt\\ZUMRILS.DLL", version >= 0, uint8_t(version / 10), uint8_t(version % 10)};
  return e;
}
event key(const char* path, int32_t status) {
  event e = ev(event_kind::key_open, 0);
  const std::string p = path;
  e.registry.path = p, e.registry.name = p.substr(p.find_last_of('\\') + 1), e.registry.status = status;
  return e;
}
// A value as read into a buffer of room bytes (by default one that holds it).
event value(const char* path, const char* name, const std::string& data, uint32_t room = 0) {
  event e = ev(event_kind::value_read, 0);
  const uint32_t size = static_cast<uint32_t>(data.size());
  e.registry = {name, path, 0, 1, size, room ? room : std::max<uint32_t>(260, size), data};
  return e;
}

// A module of two entries, with this module's requirements (or a fixed M variant).
module_file two_entries(uint8_t selector_flags = 0) {
  module_file f;
  f.needs = {selector_flags, 0x04, 5, 1, 0};
  f.stubs = {{"qX_ld_dynlnk_lib_check", 0x1000}, {"_qXginitdat_dll", 0x1020}};
  return f;
}

struct trace_row {
  const char* name;
  std::vector<event> events;
  std::vector<bound_stub> stubs;
  fix_kind fix;
  int exit_code, failures, nulls, box_entry;
  uint8_t selector_flags = 0;
  bool wow64 = false;
  uint8_t still = 0;  // for a pass: what the tool did not reproduce (the trace's host set-up is none)
  const char* missing_import = "";  // a failed load with error 126 of a file that is there: what it imports
  bool unlocated = false;           // a failed load with error 193 whose file the tool did not find
  const char* hklm = "";            // the key HKLM is mapped onto (--hklm)
};
void PrintTo(const trace_row& r, std::ostream* os) { *os << r.name; }

const bound_stub to_entry = {false, stub_end::harmless_target}, to_null = {false, stub_end::elsewhere},
                 ended = {true, stub_end::elsewhere}, unbound = {false, stub_end::not_rewritten};
event box(int entry = 0) {
  event e = ev(event_kind::box, entry);
  e.box = {"Dynamic binding error", "Talverin Dynamic Binding", 0x210010};
  return e;
}

const char product[] = "HKLM\\Software\\Talverin\\Quillmere";
const char install[] = "HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL\\5.1\\Install";
const char version51[] = "HKLM\\Software\\Talverin\\Quillmere\\5.1";
const char version40[] = "HKLM\\Software\\Talverin\\Quillmere\\4.0";

const trace_row trace_rows[] = {
    {"AllBound", {probe("ZUMRILM", 0), probe("ZUMRILS", lib, "C:\\rt\\ZUMRILS.DLL"), lookup("qX_QXid", lib, true, 0, 51),
                  lookup("qX_ld_dynlnk_lib_check", lib, true), lookup("_qXginitdat_dll", lib, true, 1)},
     {to_entry, to_entry}, fix_kind::none, 0, 0, 0, -1, 0, false,
     still_preload | still_dll_directory | still_host_dir | still_host_cwd | still_path | still_default_directories |
         still_call},
    {"DroppedEntry", {load("C:\\rt\\ZUMRILS.DLL", lib, 0, "C:\\rt\\ZUMRILS.DLL"), lookup("qX_QXid", lib, true, 0, 51),
                      lookup("qX_ld_dynlnk_lib_check", lib, true), lookup("_qXginitdat_dll", lib, false, 1),
                      lookup("_qXfindp", lib, false, 1)},
     {to_entry, to_null}, fix_kind::dropped_entry, 1, 0, 1, -1},
    {"PreloadedRefused", {probe("ZUMRILM", 0), probe("ZUMRILS", lib, "C:\\rt\\ZUMRILS.DLL"), lookup("qX_QXid", lib, true, 0, 40), box()},
     {ended, ended}, fix_kind::preloaded_refused, 1, 2, 0, 0},
    {"EntryMissing", {load("C:\\rt\\ZUMRILS.DLL", lib, 0, "C:\\rt\\ZUMRILS.DLL"), lookup("qX_QXid", lib, true, 0, 51),
                      lookup("qX_ld_dynlnk_lib_check", lib, true), lookup("_qXginitdat_dll", lib, false, 1)},
     {to_entry, ended}, fix_kind::entry_missing, 1, 1, 0, -1},
    {"OtherVariant", {key(install, 0), value(install, "BIN", std::string(dir) + '\0'), load("C:\\rt\\ZUMRILM.DLL", 0, 126),
                      load("ZUMRILM", 0, 126), box()},
     {ended, ended}, fix_kind::other_variant, 1, 2, 0, 0, 0x05},
    {"ReplaceRefused", {load("C:\\rt\\ZUMRILS.DLL", lib, 0, "C:\\rt\\ZUMRILS.DLL"), lookup("qX_QXid", lib, true, 0, 40), unload(lib), box()},
     {ended, ended}, fix_kind::replace_refused, 1, 2, 0, 0},
    {"ReplaceUnloadable", {load("C:\\rt\\ZUMRILS.DLL", 0, 193), box()}, {ended, ended}, fix_kind::replace_unloadable, 1, 2, 0, 0},
    {"ProvideImport", {load("C:\\rt\\ZUMRILS.DLL", 0, 126), box()}, {ended, ended}, fix_kind::provide_import, 1, 2, 0, 0, 0,
     false, 0, "QXSUPP.DLL"},
    // The library of the default installed version is refused: the version required is to be installed.
    {"InstallVersion", {key(product, 0), key(version51, 2), value(product, "DefaultVersion", std::string("4.0") + '\0', 20),
                        key(version40, 0), load("C:\\rt\\ZUMRILS.DLL", lib, 0, "C:\\rt\\ZUMRILS.DLL"),
                        lookup("qX_QXid", lib, true, 0, 40), unload(lib), box()},
     {ended, ended}, fix_kind::install_version, 1, 2, 0, 0},
    // Values that fill the module's buffer without an end are not used.
    {"DefaultVersionUnusable", {key(product, 0), key(version51, 2), value(product, "DefaultVersion", std::string(20, '6'), 20),
                                load("ZUMRILS", 0, 126), load("ZUMRILM", 0, 126)},
     {ended, ended}, fix_kind::default_version_unusable, 1, 2, 0, -1},
    {"BinUnusable", {key(install, 0), value(install, "BIN", std::string(260, 'b'), 260), load("ZUMRILS", 0, 126)},
     {ended, ended}, fix_kind::bin_unusable, 1, 2, 0, -1},
    {"BinEntryTooLong", {key(install, 0), value(install, "BIN", "C:\\" + std::string(247, 'a') + '\0'), load("ZUMRILS", 0, 126)},
     {ended, ended}, fix_kind::bin_entry_too_long, 1, 2, 0, -1},
    // Each failing entry showed a box in the child; a process shows the first only.
    {"FirstOfTwoBoxes", {load("ZUMRILS", 0, 126), box(0), load("ZUMRILS", 0, 126, "", 1), box(1)}, {ended, ended},
     fix_kind::install_runtime, 1, 2, 0, 0},
    {"PutInBinFolder", {key(install, 0), value(install, "BIN", std::string(dir) + '\0'), load("C:\\rt\\ZUMRILS.DLL", 0, 126)},
     {ended, ended}, fix_kind::put_in_bin_folder, 1, 2, 0, -1},
    {"KeysOnlyIn64BitView", {key(product, 2)}, {ended, ended}, fix_kind::keys_only_in_64bit_view, 1, 2, 0, -1, 0, true},
    {"KeysWithoutBin", {key(product, 0), key("HKLM\\Software\\Talverin\\Quillmere\\5.1", 2)}, {ended, ended},
     fix_kind::keys_without_bin, 1, 2, 0, -1},
    {"InstallRuntime", {load("ZUMRILS", 0, 126), load("ZUMRILM", 0, 126)}, {ended, ended}, fix_kind::install_runtime, 1, 2, 0, -1},
    {"InstallLibrary", {load("ZUMRILS", other, 0, "C:\\rt\\ZUMRILS.DLL")}, {ended, ended}, fix_kind::install_library, 1, 2, 0, -1},
    // A stub whose call returned without being rewritten: a damaged module is not a pass.
    {"StubLeftUnbound", {load("C:\\rt\\ZUMRILS.DLL", lib, 0, "C:\\rt\\ZUMRILS.DLL"), lookup("qX_QXid", lib, true, 0, 51),
                         lookup("qX_ld_dynlnk_lib_check", lib, true), lookup("_qXginitdat_dll", lib, true, 1)},
     {to_entry, unbound}, fix_kind::stub_left_unbound, 1, 0, 1, -1},
    // A file the loader refused that the tool could not find is not one to replace.
    {"UnlocatedBadImage", {load("ZUMRILS", 0, 193), box()}, {ended, ended}, fix_kind::install_runtime, 1, 2, 0, 0, 0, false,
     0, "", true},
    // With HKLM mapped by --hklm, a missing key is not looked for in the 64-bit view.
    {"KeysMissingWithHklmMapped", {key(product, 2)}, {ended, ended}, fix_kind::install_runtime, 1, 2, 0, -1, 0, true, 0, "",
     false, "Software\\BraxilonTests\\x"},
};

class ExplainTrace : public testing::TestWithParam<trace_row> {};

TEST_P(ExplainTrace, ModelAndVerdict) {
  const trace_row& r = GetParam();
  observation o;
  o.events = r.events;
  o.stubs = r.stubs;
  o.facts.wow64 = r.wow64;
  o.host.hklm = r.hklm;
  o.facts.present = {"C:\\rt\\ZUMRILS.DLL"};
  for (uint32_t i = 0; i < o.events.size(); ++i) {
    const event& e = o.events[i];
    const bool located = (e.library.error == 193 && !r.unlocated) || (e.library.error == 126 && *r.missing_import);
    if (e.kind == event_kind::load && !e.library.handle)
      o.facts.loads.push_back({i, located ? e.library.asked : "", true, image_kind::wide, 0x8664, "", r.missing_import});
    if (e.kind == event_kind::key_open && e.registry.status) o.facts.keys_in_64bit_view.push_back(i);
  }
  o.facts.files_now = {{lib, "C:\\rt\\ZUMRILS.DLL"}};
  const first_call m = interpret("C:\\app\\braxilon.dll", two_entries(r.selector_flags), {0, 1}, true, o);
  const verdict v = judge(m);
  EXPECT_EQ(v.fix.kind, r.fix);
  EXPECT_EQ(v.exit_code, r.exit_code);
  EXPECT_EQ(v.failures, r.failures);
  EXPECT_EQ(v.nulls, r.nulls);
  EXPECT_EQ(v.box_entry, r.box_entry);
  EXPECT_EQ(v.total, 2u);
  EXPECT_EQ(v.still, r.still);
}

INSTANTIATE_TEST_SUITE_P(Rows, ExplainTrace, testing::ValuesIn(trace_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// The model's own facts for a trace: the version carried over to a library
// without a record, the refusal it went by, and the BIN entries as the
// module's rules make them.
TEST(ExplainTraceModel, CarryOverRefusalAndBinEntries) {
  observation o;
  const std::string bin = std::string(dir) + ";%PATH%;" + std::string(250, 'x') + ";" + std::string(253, 'y') + '\0';
  o.events = {key(install, 0), value(install, "BIN", bin), load("C:\\rt\\ZUMRILS.DLL", lib, 0, "C:\\rt\\ZUMRILS.DLL"),
              lookup("qX_QXid", lib, true, 0, 40), unload(lib), load("C:\\rt\\ZUMRILM.DLL", other, 0, "C:\\rt\\ZUMRILM.DLL"),
              lookup("qX_QXid", other, false), unload(other)};
  o.stubs = {ended, ended};
  const first_call m = interpret("C:\\app\\braxilon.dll", two_entries(), {0, 1}, true, o);
  ASSERT_EQ(m.candidates.size(), 2u);
  EXPECT_EQ(m.candidates[0].outcome.kind, judgement::refused_version);
  EXPECT_TRUE(m.candidates[1].version.read);
  EXPECT_FALSE(m.candidates[1].version.own);
  EXPECT_EQ(m.candidates[1].version.major, 4);
  EXPECT_EQ(m.candidates[1].version.from, "C:\\rt\\ZUMRILS.DLL");
  ASSERT_EQ(m.registry.size(), 2u);
  const std::vector<bin_entry>& e = m.registry[1].bin;
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].rule, candidate_rule::tried);
  EXPECT_TRUE(e[0].tried);
  EXPECT_EQ(e[1].rule, candidate_rule::skipped_percent);
  EXPECT_EQ(e[2].rule, candidate_rule::skipped_too_long);  // 250 characters and its '\': no file name fits
  EXPECT_TRUE(e[3].overflow);                             // over the tokenizer's 252: handed out empty
  EXPECT_EQ(e[3].rule, candidate_rule::tried);
}

// A pass names what the tool did not reproduce: each host set-up given
// takes its own condition out, and only that one; the run-time library's
// own code stays, as only --call runs it.
TEST(ExplainVerdict, StillConditionsLeaveOutWhatWasGiven) {
  const uint8_t all = still_preload | still_dll_directory | still_host_dir | still_host_cwd | still_path |
                      still_default_directories | still_call;
  const struct {
    const char* name;
    void (*give)(host_applied&);
    uint8_t gone;
  } rows[] = {
      {"nothing", [](host_applied&) {}, 0},
      {"a preload", [](host_applied& h) { h.preloads.push_back({"a.dll", "C:\\a.dll"}); }, still_preload},
      {"a DLL directory", [](host_applied& h) { h.has_dll_directory = true; }, still_dll_directory},
      {"the host's folder", [](host_applied& h) { h.program_folder_is_host = true; }, still_host_dir},
      {"the host's working directory", [](host_applied& h) { h.cwd_is_host = true; }, still_host_cwd},
      {"a PATH", [](host_applied& h) { h.has_path = true; }, still_path},
      {"the default directories", [](host_applied& h) { h.has_default_directories = true; }, still_default_directories},
      {"an added directory", [](host_applied& h) { h.added_directories.push_back("C:\\added"); }, still_default_directories},
  };
  for (const auto& r : rows) {
    first_call m;
    entry_line e;
    e.name = "qX_ld_dynlnk_lib_check", e.bound = entry_bound::main_library;
    m.entries.push_back(e);
    r.give(m.host);
    const verdict v = judge(m);
    EXPECT_EQ(v.exit_code, 0) << r.name;
    EXPECT_EQ(v.still, all & ~r.gone) << r.name;
  }
}

}  // namespace
