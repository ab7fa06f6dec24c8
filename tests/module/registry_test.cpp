// Discovery through the product's registry keys and install directories.
// Each case runs in its own process with a private view of
// HKEY_LOCAL_MACHINE (RegOverridePredefKey onto a key of its own), install
// directories that are real folders of stand-in libraries, and the loader's
// requests seen through the module's LoadLibraryA import.
#include <gtest/gtest.h>
#include <algorithm>
#include <thread>
#include "support/harness.h"
#include "support/recorders.h"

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
  std::vector<std::string> never_read = {};  // values the module must not ask for
};
void PrintTo(const registry_row& r, std::ostream* os) { *os << r.name; }

constexpr char product[] = "Software\\Talverin\\Quillmere";

class RegistryDiscovery : public testing::TestWithParam<registry_row> {};


void set_values(registry_sandbox& sandbox, const std::vector<reg_value>& values, const std::string& copy_dir) {
  for (const reg_value& v : values)
    sandbox.set(std::string(product) + (*v.key ? "\\" : "") + v.key, v.name, v.type, expand_folders(v.data, copy_dir));
}

TEST_P(RegistryDiscovery, AsksTheLoaderInOrder) {
  const registry_row& r = GetParam();
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  const std::string copy_dir = make_copy_folder();
  registry_sandbox sandbox;
  set_values(sandbox, r.values, copy_dir);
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
  for (const std::string& value : r.never_read)
    EXPECT_EQ(std::count(log.reg_query.begin(), log.reg_query.end(), value), 0) << value;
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
    // The required version key exists: "DefaultVersion" is neither read nor used.
    {"RequiredVersionKeyBeforeDefault",
     "",
     install("{v51s}", {{"", "DefaultVersion", REG_SZ, sz("6.0")},
                        {"6.0\\COBOL", "Version", REG_SZ, sz("5.1")},
                        {"6.0\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz("{v51m}")}}),
     {"{v51s}\\ZUMRILS.DLL"}, "ZUMRILS", 1, 0, "{v51s}\\WEXOS.DLL", {"6.0"}, {"DefaultVersion"}},
    {"DefaultVersionNamesAMissingKey", "", {{"", "DefaultVersion", REG_SZ, sz("6.0")}}, {"ZUMRILS", "ZUMRILM"},
     nullptr, 0, 0, "", {}},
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
    // Only the first byte of "Selector" is used: 1 to 20 bytes are read,
    // with or without a terminator; a longer value is not. (Binary, as Wine
    // terminates a string value stored from a terminated buffer.)
    {"SelectorOf20BytesWithoutTerminator", "",
     install("{v51m}", {{"5.1\\COBOL", "Selector", REG_BINARY, "M" + std::string(19, 'x')}}),
     {"{v51m}\\ZUMRILM.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOM.DLL", {}},
    {"SelectorOf20BytesWithTerminator", "",
     install("{v51m}", {{"5.1\\COBOL", "Selector", REG_SZ, sz("M" + std::string(18, 'x'))}}),
     {"{v51m}\\ZUMRILM.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOM.DLL", {}},
    {"SelectorOf21BytesIsNotRead", "",
     install("{v51m}", {{"5.1\\COBOL", "Selector", REG_SZ, sz("M" + std::string(19, 'x'))}}),
     {"{v51m}\\ZUMRILS.DLL", "ZUMRILS", "{v51m}\\ZUMRILM.DLL"}, "ZUMRILM", 1, 0, "{v51m}\\WEXOM.DLL", {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, RegistryDiscovery, testing::ValuesIn(registry_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A binder that waited for the lock while another ran discovery finds the
// library known once it has the lock: no second probe, no second version
// check, and the object-support library still comes from the install folder.
HANDLE waiter_sleeps = nullptr;
void note_sleep(int) { SetEvent(waiter_sleeps); }

TEST(RegistryDiscoveryWaiter, FindsTheLibraryKnownAndDiscoversNothing) {
  journal* j = journal_create();
  ASSERT_NE(j, nullptr);
  const std::string copy_dir = make_copy_folder();
  registry_sandbox sandbox;
  set_values(sandbox, install("{copy}"), copy_dir);
  module_under_test m = load_module();
  install_recorders(m);
  HANDLE checking = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE go_on = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  waiter_sleeps = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  block_lookup("qX_QXid", checking, go_on);  // discovery stops in its version check, holding the lock
  on_sleep(note_sleep);
  uint8_t* first = m.stub("qX_ld_dynlnk_lib_check");
  uint8_t* second = m.stub("qX_ld_load_ldnames_unlock");  // missing from this main library
  HANDLE go_second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Both threads exist before the main library's attach takes the loader lock.
  std::thread waiter([&] {
    WaitForSingleObject(go_second, INFINITE);
    call_stub(second);
  });
  std::thread discoverer([&] { call_stub(first); });
  ASSERT_EQ(WaitForSingleObject(checking, 20000), WAIT_OBJECT_0);
  SetEvent(go_second);
  EXPECT_EQ(WaitForSingleObject(waiter_sleeps, 20000), WAIT_OBJECT_0) << "the second binder waits for the lock";
  SetEvent(go_on);
  discoverer.join();
  waiter.join();
  on_sleep(nullptr);

  const import_log log = recorded();
  EXPECT_EQ(log.get_module_handle, (std::vector<std::string>{"ZUMRILM", "ZUMRILS", "WEXOS"}));
  EXPECT_EQ(std::count(log.get_proc_address.begin(), log.get_proc_address.end(), "qX_QXid"), 1);
  EXPECT_EQ(m.var<uint8_t>("rts_preloaded"), 0);
  EXPECT_EQ(log.load_library, (std::vector<std::string>{copy_dir + "\\ZUMRILS.DLL", copy_dir + "\\WEXOS.DLL"}));
  EXPECT_EQ(m.target_of("qX_ld_load_ldnames_unlock"), standin_export("WEXOS", "qX_ld_load_ldnames_unlock"));
  EXPECT_EQ(journal_calls(j, "WEXOS", "qX_ld_load_ldnames_unlock").size(), 1u);
  EXPECT_EQ(m.var<LONG>("bind_lock"), 0);
}

}  // namespace
