// Discovery through the product's registry keys and install directories.
// Each case runs in its own process with a private view of
// HKEY_LOCAL_MACHINE (RegOverridePredefKey onto a key of its own), install
// directories that are real folders of stand-in libraries, and the loader's
// requests seen through the module's LoadLibraryA import.
#include <gtest/gtest.h>
#include <algorithm>
#include "module/harness.h"
#include "module/recorders.h"

// Folders below: "{v51s}" is tests/rt/v51s; "{copy}" a folder the case makes,
// holding missing_s's ZUMRILS.DLL and wexos's WEXOS.DLL.
namespace {

using entry1 = uint32_t (*)(uint32_t);
void call_stub(const void* stub) { reinterpret_cast<entry1>(const_cast<void*>(stub))(0); }

std::string dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

struct reg_value {
  const char* key;   // below the product key
  const char* name;  // null: the key alone
  DWORD type;
  std::string data;  // the bytes stored, after expand_folders()
};

struct registry_row {
  const char* name;
  const char* module;
  std::vector<reg_value> values;
  std::vector<std::string> loads;  // LoadLibraryA requests, in order, after expand_folders()
  const char* accepted;            // the library in rts_handle, or null
  uint8_t found_via_registry, used_default_version;
  const char* rts_path;
  std::vector<std::string> never_opened;  // sub-keys the module must not ask for
};
void PrintTo(const registry_row& r, std::ostream* os) { *os << r.name; }

constexpr char product[] = "Software\\Talverin\\Quillmere";

class RegistryDiscovery : public testing::TestWithParam<registry_row> {};

TEST_P(RegistryDiscovery, AsksTheLoaderInOrder) {
  const registry_row& r = GetParam();
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  const std::string copy_dir = make_copy_folder();

  registry_sandbox sandbox;
  for (const reg_value& v : r.values)
    sandbox.set(std::string(product) + (*v.key ? "\\" : "") + v.key, v.name, v.type, expand_folders(v.data, copy_dir));
  module_under_test m = load_module(r.module);
  install_recorders(m);
  const bool failed = call_reaching_failure(m, call_stub, m.stub("qX_ld_dynlnk_lib_check"));
  EXPECT_EQ(failed, r.accepted == nullptr);

  const import_log log = recorded();
  std::vector<std::string> want;
  for (const std::string& l : r.loads) want.push_back(expand_folders(l, copy_dir));
  EXPECT_EQ(log.load_library, want);
  for (const std::string& l : log.load_library) EXPECT_LT(l.size(), 260u) << "longer than the file-name buffer";
  HMODULE accepted = r.accepted ? GetModuleHandleA(r.accepted) : nullptr;
  EXPECT_EQ(m.var<HMODULE>("rts_handle"), accepted);
  EXPECT_EQ(m.var<uint8_t>("found_via_registry"), r.found_via_registry);
  EXPECT_EQ(m.var<uint8_t>("used_default_version"), r.used_default_version);
  const char* path = static_cast<const char*>(m.symbol("rts_path"));
  ASSERT_LT(strnlen(path, 260), 260u);
  EXPECT_EQ(std::string(path), expand_folders(r.rts_path, copy_dir));
  EXPECT_LT(strnlen(static_cast<const char*>(m.symbol("version_key_text")), 20), 20u);
  EXPECT_LT(strnlen(static_cast<const char*>(m.symbol("version_value_text")), 20), 20u);
  EXPECT_EQ(log.reg_opened, log.reg_closed) << "a key was left open";
  for (const std::string& key : r.never_opened)
    EXPECT_EQ(std::count(log.reg_open.begin(), log.reg_open.end(), key), 0) << key;
  // Libraries that were refused were unloaded again.
  for (const std::string& l : log.load_library)
    if (!accepted || GetModuleHandleA(l.c_str()) != accepted) {
      EXPECT_EQ(GetModuleHandleA(l.c_str()), nullptr) << l << " stays loaded";
    }

  if (r.accepted && std::string(r.name) == "ObjectSupportFromTheInstallFolder") {
    // The entry is missing from this main library: the object-support
    // library comes from the folder the main library came from.
    clear_recorded();
    call_stub(m.stub("qX_ld_load_ldnames_unlock"));
    EXPECT_EQ(recorded().load_library, std::vector<std::string>{copy_dir + "\\WEXOS.DLL"});
    EXPECT_EQ(m.target_of("qX_ld_load_ldnames_unlock"), standin_export("WEXOS", "qX_ld_load_ldnames_unlock"));
  }
}

// The usual install: version key 5.1, its COBOL key naming run-time 5.1,
// whose Install key holds BIN.
std::vector<reg_value> install(const std::string& bin, std::vector<reg_value> more = {}) {
  std::vector<reg_value> v = {{"5.1\\COBOL", "Version", REG_SZ, sz("5.1")},
                              {"5.1\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz(bin)}};
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

const std::string long_entry(247, 'x');  // with '\' and ZUMRILS.DLL it fills 259 characters
const std::string too_long_entry(248, 'y');

const registry_row registry_rows[] = {
    {"NothingInTheListedFolders", "", install("{none_a};{none_b}\\"),
     {"{none_a}\\ZUMRILS.DLL", "{none_b}\\ZUMRILS.DLL", "ZUMRILS", "{none_a}\\ZUMRILM.DLL", "{none_b}\\ZUMRILM.DLL",
      "ZUMRILM"},
     nullptr, 1, 0, "", {}},
    {"SecondFolderHasIt", "", install("{none_a};{v51s}\\"),
     {"{none_a}\\ZUMRILS.DLL", "{v51s}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 0, "{v51s}\\WEXOS.DLL", {}},
    {"PercentEntrySkippedLeadingBlanksDropped", "", install("%SystemRoot%\\x;   {v51s}"),
     {"{v51s}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 0, "{v51s}\\WEXOS.DLL", {}},
    {"RefusedLibraryEndsItsPass", "", install("{v40s};{v51m}"),
     {"{v40s}\\ZUMRILS.DLL", "{v40s}\\ZUMRILM.DLL", "{v51m}\\ZUMRILM.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOM.DLL", {}},
    {"EmptyBin", "", install(""), {"ZUMRILS.DLL", "ZUMRILS", "ZUMRILM.DLL", "ZUMRILM"}, nullptr, 1, 0, "", {}},
    {"InstallWithoutBin", "", {{"5.1\\COBOL", "Version", REG_SZ, sz("5.1")}, {"5.1\\COBOL\\5.1\\Install", nullptr, 0, ""}},
     {"ZUMRILS", "ZUMRILM"}, nullptr, 0, 0, "", {}},
    {"DefaultVersion",
     "",
     {{"", "DefaultVersion", REG_SZ, sz("6.0")},
      {"6.0\\COBOL", "Version", REG_SZ, sz("5.1")},
      {"6.0\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz("{v51s}")}},
     {"{v51s}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 1, "{v51s}\\WEXOS.DLL", {}},
    {"NoDefaultVersionRule",
     "rule06",
     {{"", "DefaultVersion", REG_SZ, sz("6.0")},
      {"6.0\\COBOL", "Version", REG_SZ, sz("5.1")},
      {"6.0\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz("{v51s}")}},
     {"ZUMRILS", "ZUMRILM"}, nullptr, 0, 0, "", {"6.0"}},
    {"SelectorLowerCaseM", "", install("{v51m}", {{"5.1\\COBOL", "Selector", REG_SZ, sz("m")}}),
     {"{v51m}\\ZUMRILm.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOm.DLL", {}},
    {"SelectorOfTheModuleWins", "sel05", install("{v51m}", {{"5.1\\COBOL", "Selector", REG_SZ, sz("S")}}),
     {"{v51m}\\ZUMRILM.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOM.DLL", {}},
    {"SelectorNeitherLetter", "", install("{v51m}", {{"5.1\\COBOL", "Selector", REG_SZ, sz("x")}}),
     {"{v51m}\\ZUMRILS.DLL", "ZUMRILS", "{v51m}\\ZUMRILM.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOM.DLL", {}},
    {"NoVersionValueUsesTheRequiredVersion", "", {{"5.1\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz("{v51s}")}},
     {"{v51s}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 0, "{v51s}\\WEXOS.DLL", {}},
    {"NoVersionValueAnyVersionRule", "rule00", {{"5.1\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz("{v51s}")}},
     {"ZUMRILS", "ZUMRILM"}, nullptr, 0, 0, "", {"Install"}},
    {"EmptyVersionValueOpensCobolAgain",
     "",
     {{"5.1\\COBOL", "Version", REG_SZ, sz("")}, {"5.1\\COBOL\\Install", "BIN", REG_SZ, sz("{v51s}")}},
     {"{v51s}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 0, "{v51s}\\WEXOS.DLL", {}},
    {"ObjectSupportFromTheInstallFolder", "", install("{copy}"), {"{copy}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 0,
     "{copy}\\WEXOS.DLL", {}},
    // Values that are odd in type or length.
    {"BinFillsTheBufferWithoutTerminator", "", install("", {{"5.1\\COBOL\\5.1\\Install", "BIN", REG_BINARY, std::string(260, 'x')}}),
     {"ZUMRILS", "ZUMRILM"}, nullptr, 0, 0, "", {}},
    {"BinLongerThanTheBuffer", "", install("", {{"5.1\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz(std::string(400, 'x'))}}),
     {"ZUMRILS", "ZUMRILM"}, nullptr, 0, 0, "", {}},
    {"BinOfTheBufferSizeWithTerminator", "", install(std::string(259, 'z')),
     {"ZUMRILS.DLL", "ZUMRILS", "ZUMRILM.DLL", "ZUMRILM"}, nullptr, 1, 0, "", {}},
    {"BinAsDword", "", install("", {{"5.1\\COBOL\\5.1\\Install", "BIN", REG_DWORD, dword(0x41414141)}}),
     {"AAAA\\ZUMRILS.DLL", "ZUMRILS", "AAAA\\ZUMRILM.DLL", "ZUMRILM"}, nullptr, 1, 0, "", {}},
    {"BinAsBinaryWithNul", "", install("", {{"5.1\\COBOL\\5.1\\Install", "BIN", REG_BINARY, "{v51s}" + sz("") + "junk"}}),
     {"{v51s}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 0, "{v51s}\\WEXOS.DLL", {}},
    {"LongestEntryThatFits", "", install(long_entry),
     {long_entry + "\\ZUMRILS.DLL", "ZUMRILS", long_entry + "\\ZUMRILM.DLL", "ZUMRILM"}, nullptr, 1, 0, "", {}},
    {"EntryTooLongForTheBuffersIsSkipped", "", install(too_long_entry + ";"),
     {"ZUMRILS.DLL", "ZUMRILS", "ZUMRILM.DLL", "ZUMRILM"}, nullptr, 1, 0, "", {}},
    {"DefaultVersionFillsItsBuffer",
     "",
     {{"", "DefaultVersion", REG_BINARY, std::string(20, '6')}, {"66666666666666666666\\COBOL", nullptr, 0, ""}},
     {"ZUMRILS", "ZUMRILM"}, nullptr, 0, 0, "", {"66666666666666666666"}},
    {"VersionValueTooLong", "", install("{v51s}", {{"5.1\\COBOL", "Version", REG_SZ, sz(std::string(25, '9'))}}),
     {"{v51s}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 0, "{v51s}\\WEXOS.DLL", {}},
    {"SelectorAsDword", "", install("{v51m}", {{"5.1\\COBOL", "Selector", REG_DWORD, dword('M')}}),
     {"{v51m}\\ZUMRILM.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOM.DLL", {}},
    {"SelectorEmpty", "", install("{v51m}", {{"5.1\\COBOL", "Selector", REG_SZ, sz("")}}),
     {"{v51m}\\ZUMRILS.DLL", "ZUMRILS", "{v51m}\\ZUMRILM.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOM.DLL", {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, RegistryDiscovery, testing::ValuesIn(registry_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
