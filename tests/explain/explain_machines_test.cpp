// braxilon-explain at broken customer machines, one row per machine, each
// made the product's way (tests/explain/machine.h): the cause and the fix
// line the text report gives, the fix's kind and its ways in the JSON
// report; then each way the fix gives is followed as written, on a fresh
// copy of the machine, by a procedure that knows only the way's typed steps
// (tests/explain/follow_fix.h); the machine is run again, and passes, and a
// real first call of BRAXILON (--call) returns with status 4.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include "explain/follow_fix.h"
#include "explain/machine.h"
#include "support/tool_run.h"

namespace {

struct machine_row {
  const char* name;
  std::vector<installed_version> versions;
  std::vector<machine_file> files;
  std::vector<machine_value> values;
  std::vector<std::string> args;   // more options, "{made}" expanded
  const char* fix_kind;
  std::string fix;                 // the fix line's text, "{made}" expanded
  std::vector<std::string> lines;  // whole lines of the text report
  std::vector<std::string> ways;   // the ways the fix gives (follow_fix.h's way_summary), each followed on a fresh machine
  bool json_only = false;          // a slow machine: its JSON report only, whose "fix" is the text line
  size_t follow = 99;              // how many of the ways to follow (the stand-ins hold no library for the others)
  const char* module = "";         // the module: as built, or a variant below tests/modules
};
void PrintTo(const machine_row& r, std::ostream* os) { *os << r.name; }

class ExplainMachine : public testing::TestWithParam<machine_row> {};

// The libraries the module imports besides KERNEL32 (which every process
// has loaded), in the order of its import table: as a sentence lists them,
// quoted, or joined by the separator given.
std::string module_imports(const char* separator = nullptr) {
  const std::vector<uint8_t> bytes = read_file_bytes(module_path(""));
  const pe_file image(bytes);
  std::vector<std::string> names;
  for (const std::string& d : image.import_dlls())
    if (_stricmp(d.c_str(), "KERNEL32.dll") != 0) names.push_back(separator ? d : "\"" + d + "\"");
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i ? separator ? separator : i + 1 == names.size() ? " and " : ", " : "") + names[i];
  return out;
}

TEST_P(ExplainMachine, FixFollowedAsWrittenFixesIt) {
  const machine_row& r = GetParam();
  const auto expected = [&](const machine& m, const std::string& text) {
    std::string out = text;
    // The size of the first version's "BIN" value as stored, its terminator included.
    const size_t at = out.find("{bin-bytes}");
    if (at != std::string::npos) out.replace(at, 11, std::to_string(m.expand(r.versions.at(0).bin).size() + 1));
    const size_t imports = out.find("{module-imports}");
    if (imports != std::string::npos) out.replace(imports, 16, module_imports());
    const size_t names = out.find("{module-import-names}");
    if (names != std::string::npos) out.replace(names, 21, module_imports(","));
    return m.expand(out);
  };
  for (size_t way = 0; way < r.ways.size() && way < r.follow; ++way) {
    SCOPED_TRACE("way " + std::to_string(way + 1));
    const machine m(r.versions, r.files, r.values);
    std::vector<std::string> args = {"--dll", module_path(r.module), "--hklm", m.hklm()};
    for (const std::string& a : r.args) args.push_back(m.expand(a));
    if (way == 0 && !r.json_only) {
      const tool_run text = run_tool(args);
      EXPECT_EQ(text.code, 1) << text.out << text.err;
      const std::vector<std::string> lines = lines_of(text.out);
      EXPECT_EQ(line_starting(lines, "fix      "), "fix      " + expected(m, r.fix)) << text.out;
      for (const std::string& l : r.lines)
        EXPECT_NE(std::find(lines.begin(), lines.end(), m.expand(l)), lines.end()) << m.expand(l) << "\n" << text.out;
    }
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    const tool_run json = run_tool(json_args);
    EXPECT_EQ(json.code, 1) << json.out << json.err;
    const json_value doc = report_json(json);
    EXPECT_EQ(doc["fix_kind"].str(), r.fix_kind) << json.out;
    EXPECT_EQ(doc["fix"].str(), expected(m, r.fix)) << json.out;
    const json_value& ways = doc["fix_arguments"]["ways"];
    std::vector<std::string> summaries, expected_ways;
    for (const json_value& w : ways.items) summaries.push_back(way_summary(w));
    for (const std::string& w : r.ways) expected_ways.push_back(expected(m, w));
    ASSERT_EQ(summaries, expected_ways) << json.out;

    follow_context c{m.folder(), &args};
    follow_way(ways.items[way], c);
    if (HasFatalFailure()) return;
    json_args = args;
    json_args.push_back("--json");
    const tool_run again = run_tool(json_args);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    json_args.push_back("--call");
    const tool_run call = run_tool(json_args);
    const json_value called = report_json(call);
    EXPECT_EQ(call.code, 0) << call.out << call.err;
    EXPECT_EQ(called["call"]["status"].num, 4) << call.out;
  }
}

const char product[] = "\"HKLM\\Software\\Talverin\\Quillmere\"";
const std::string install51 = "\"HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL\\5.1\\Install\"";
const std::string keys_rule =
    "the module reads the version key \"5.1\" first and, as it is missing, the one the \"DefaultVersion\" value names, ";
const std::string or_install51 =
    "install the Quillmere run-time of version 5.1 (its installer writes the key "
    "\"HKLM\\Software\\Talverin\\Quillmere\\5.1\")";

// A folder of 30 characters below C:\ that no machine has.
std::string nowhere(int n) { return "C:\\nowhere-of-this-machine\\f" + std::to_string(n); }
// A "BIN" value longer than the module's 260-byte buffer: folders that do not
// exist around the one that holds the library, the third of the value.
std::string long_bin() {
  std::string bin = nowhere(1) + ";" + nowhere(2) + ";{made}\\5.1";
  for (int n = 3; n < 12; ++n) bin += ";" + nowhere(n);
  return bin;
}

const machine_row machine_rows[] = {
    // Only 5.0 is installed, and it is the default: no installed version does.
    {"OnlyAnOlderVersionIsTheDefault",
     {{"5.0", "v50s", true}},
     {},
     {},
     {},
     "install_version",
     keys_rule + "\"5.0\", whose library \"{made}\\5.0\\ZUMRILS.DLL\" is version 5.0; no installed version has a library "
                 "the module takes (ZUMRILS.DLL or ZUMRILM.DLL of at least version 5.1): " + or_install51 +
         "; or install one of a later version and set the \"DefaultVersion\" value of " + product + " to it",
     {"  version  \"5.0\": named by \"DefaultVersion\", read by the module as the default installed version"},
     {"install_version 5.1", "install_version any, default HKLM\\Software\\Talverin\\Quillmere DefaultVersion"}},
    // 4.0 is the default, and 6.0 is installed beside it.
    {"DefaultTooOldWithANewerOneInstalled",
     {{"4.0", "v40s", true}, {"6.0", "v60s"}},
     {},
     {},
     {},
     "set_default_version",
     keys_rule + "\"4.0\", whose library \"{made}\\4.0\\ZUMRILS.DLL\" is version 4.0; the installed version \"6.0\" "
                 "meets at least version 5.1 (its library \"{made}\\6.0\\ZUMRILS.DLL\" is version 6.0): set the "
                 "\"DefaultVersion\" value of " +
         std::string(product) + " from \"4.0\" to \"6.0\"; or " + or_install51,
     {"  version  \"4.0\": named by \"DefaultVersion\", read by the module as the default installed version",
      "  version  \"6.0\": not read by the module",
      "  file     \"{made}\\6.0\\ZUMRILS.DLL\": version 6.0, 32-bit: not looked at: it is in the folder of the version "
      "\"6.0\", which the module does not read"},
     {"set_value HKLM\\Software\\Talverin\\Quillmere DefaultVersion = 6.0", "install_version 5.1"}},
    // "DefaultVersion" names a version that is not installed; 6.0 is.
    {"DefaultVersionNamesNoInstalledVersion",
     {{"6.0", "v60s"}},
     {},
     {{"", "DefaultVersion", "5.5"}},
     {},
     "set_default_version",
     keys_rule + "\"5.5\", which is not installed; the installed version \"6.0\" meets at least version 5.1 (its library "
                 "\"{made}\\6.0\\ZUMRILS.DLL\" is version 6.0): set the \"DefaultVersion\" value of " +
         std::string(product) + " from \"5.5\" to \"6.0\"; or " + or_install51,
     {},
     {"set_value HKLM\\Software\\Talverin\\Quillmere DefaultVersion = 6.0", "install_version 5.1"}},
    // The library is there, and its start-up code crashes.
    {"StartUpCrashes",
     {{"5.1", "start_crash_s"}},
     {},
     {},
     {},
     "library_will_not_start",
     "\"{made}\\5.1\\ZUMRILS.DLL\" (version 5.1, 32-bit) is there but will not start: its start-up code crashed (error "
     "998); repair or replace that library by a working 32-bit ZUMRILS.DLL of version 5.1",
     {"  load     \"{made}\\5.1\\ZUMRILS.DLL\": cannot be loaded (error 998): the file is there, but its start-up code "
      "crashed"},
     {"replace_file {made}\\5.1\\ZUMRILS.DLL version 5.1"}},
    // ... or refuses to start.
    {"StartUpRefuses",
     {{"5.1", "start_refuse_s"}},
     {},
     {},
     {},
     "library_will_not_start",
     "\"{made}\\5.1\\ZUMRILS.DLL\" (version 5.1, 32-bit) is there but will not start: its start-up code refused to start "
     "(its DllMain returned FALSE, error 1114); repair or replace that library by a working 32-bit ZUMRILS.DLL of version "
     "5.1",
     {"  load     \"{made}\\5.1\\ZUMRILS.DLL\": cannot be loaded (error 1114): the file is there, but its start-up code "
      "refused to start (its DllMain returned FALSE)"},
     {"replace_file {made}\\5.1\\ZUMRILS.DLL version 5.1"}},
    // ... or never ends: the report stops the binding at that load and says so.
    {"StartUpHangs",
     {{"5.1", "start_hang_s"}},
     {},
     {},
     {},
     "library_will_not_start",
     "\"{made}\\5.1\\ZUMRILS.DLL\" (version 5.1, 32-bit) is there but will not start: its start-up code did not end "
     "within 20 seconds (the report stopped the binding there; a program waits for it for ever); repair or replace that "
     "library by a working 32-bit ZUMRILS.DLL of version 5.1",
     {},
     {"replace_file {made}\\5.1\\ZUMRILS.DLL version 5.1"},
     true},
    // Its version record lies outside its image: the module would crash reading it.
    {"VersionRecordOutsideItsImage",
     {{"5.1", "qxid-outside"}},
     {},
     {},
     {},
     "library_will_not_start",
     "\"{made}\\5.1\\ZUMRILS.DLL\" (32-bit) is there but will not start: its version record qX_QXid lies outside its "
     "image, and the module crashes reading it (the report stopped the binding there); repair or replace that library by "
     "a working 32-bit ZUMRILS.DLL of at least version 5.1",
     {},
     {"replace_file {made}\\5.1\\ZUMRILS.DLL"}},
    // The "BIN" value names its folder through a variable (an expandable string), which the module does not expand.
    {"BinEntryNotExpanded",
     {{"5.1", "v51s", false, "{%made}\\5.1", REG_EXPAND_SZ}},
     {},
     {},
     {},
     "bin_entry_unexpanded",
     "entry 1 \"{%made}\\5.1\" of the \"BIN\" value of " + install51 +
         " begins with '%', and the module skips it without expanding it; expanded here it is \"{made}\\5.1\", which "
         "holds ZUMRILS.DLL of version 5.1: set the value to \"{made}\\5.1\"",
     {},
     {"set_value HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL\\5.1\\Install BIN = {made}\\5.1"}},
    // The folder the "BIN" value names was moved away.
    {"BinFolderMovedAway",
     {{"5.1", "", false, "{made}\\moved"}},
     {},
     {},
     {},
     "bin_folder_missing",
     "the folder \"{made}\\moved\", entry 1 of the \"BIN\" value of " + install51 +
         ", does not exist: put a 32-bit ZUMRILS.DLL or ZUMRILM.DLL of at least version 5.1 into \"{made}\\moved\", or "
         "make the value name the folder the run-time was moved to",
     {},
     {"put_file ZUMRILS.DLL into {made}\\moved"}},
    // A library the run-time library imports lies beside it, where the loader does not look.
    {"DependencyBesideTheLibrary",
     {{"5.1", "needs_support_s"}},
     {{"5.1\\QXSUPP.DLL", "qxsupp"}, {"app", "folder"}},
     {},
     {"--host-dir", "{made}\\app"},
     "provide_import",
     "\"{made}\\5.1\\ZUMRILS.DLL\" imports \"QXSUPP.DLL\", which the loader looks for in the folders it searches for a "
     "bare name (listed under that load), not beside that library; the copy beside it, \"{made}\\5.1\\QXSUPP.DLL\", is "
     "not looked at: put \"QXSUPP.DLL\" into the program's folder \"{made}\\app\"",
     {"  load     \"{made}\\5.1\\ZUMRILS.DLL\": cannot be loaded (error 126): it imports \"QXSUPP.DLL\", which is in none "
      "of the folders searched; a copy lies beside it, \"{made}\\5.1\\QXSUPP.DLL\", where the loader does not look for "
      "it"},
     {"put_file QXSUPP.DLL into {made}\\app from {made}\\5.1\\QXSUPP.DLL"}},
    // The "BIN" value is longer than the module's buffer: which entry holds the run-time, and what to keep.
    {"BinValueTooLong",
     {{"5.1", "v51s", false, long_bin()}},
     {},
     {},
     {},
     "bin_unusable",
     "the \"BIN\" value of " + install51 +
         " is longer than the module's 260-byte buffer ({bin-bytes} bytes), so the module does not read it and searches only the "
         "loader's standard folders: shorten it to at most 259 characters (260 bytes with its end); entry 3 "
         "\"{made}\\5.1\" holds ZUMRILS.DLL of version 5.1, which the module takes: for instance set it to \"" +
         nowhere(1) + ";" + nowhere(2) + ";{made}\\5.1\"",
     {},
     {"set_value HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL\\5.1\\Install BIN = " + nowhere(1) + ";" + nowhere(2) + ";{made}\\5.1"}},
    // A 64-bit build of the library.
    {"SixtyFourBitLibrary",
     {{"5.1", "pe64:5.1"}},
     {},
     {},
     {},
     "replace_unloadable",
     "\"{made}\\5.1\\ZUMRILS.DLL\" is a 64-bit image of version 5.1, which a 32-bit program cannot load: put the 32-bit "
     "ZUMRILS.DLL of version 5.1 in its place",
     {},
     {"replace_file {made}\\5.1\\ZUMRILS.DLL version 5.1"}},
    // The library of 5.1 lacks two entries; an object-support library beside it that has them would do as well.
    {"EntriesMissing",
     {{"5.1", "missing_s"}},
     {},
     {},
     {},
     "entry_missing",
     "\"{made}\\5.1\\ZUMRILS.DLL\" (version 5.1) lacks the entries qX_ld_dynlnk_lib_init and qX_ld_load_ldnames_unlock, "
     "which the module binds: replace it by a complete 32-bit ZUMRILS.DLL of version 5.1 that exports them, or put the "
     "object-support library \"{made}\\5.1\\WEXOS.DLL\" that has them beside it",
     {},
     {"replace_file {made}\\5.1\\ZUMRILS.DLL version 5.1 exports qX_ld_dynlnk_lib_init,qX_ld_load_ldnames_unlock", "put_file WEXOS.DLL into {made}\\5.1 exports qX_ld_dynlnk_lib_init,qX_ld_load_ldnames_unlock"}},
    // The host leaves the system folder out of the search: the module's own imports are out of reach.
    {"DefaultDirectoriesWithoutTheSystemFolder",
     {{"5.1", "v51s"}},
     {},
     {},
     {"--default-dll-directories", "0x200"},
     "module_imports_out_of_reach",
     "the module's own imports {module-imports} are in none of the folders the loader searches with this set-up "
     "(SetDefaultDllDirectories 0x200 leaves out the system folder), so the module cannot be loaded (error 126) by a "
     "host that has not loaded them itself: add LOAD_LIBRARY_SEARCH_SYSTEM32 to the flags the host passes to "
     "SetDefaultDllDirectories (0xA00), or have the host load them before the module",
     {},
     {"set_default_dll_directories 0xA00", "load_first {module-import-names}"}},
    // The library names an import its DLL does not export: Windows refuses it, Wine aborts at the call.
    {"LibraryImportNameDamaged",
     {{"5.1", "import-damaged"}},
     {},
     {},
     {},
     "library_imports_missing_entry",
     "\"{made}\\5.1\\ZUMRILS.DLL\" (version 5.1, 32-bit) imports \"VirtualQuerX\" from \"KERNEL32.dll\", which that "
     "library does not export: Windows does not load it (error 127), and under Wine a call of it aborts the process; "
     "repair or replace that library by a working 32-bit ZUMRILS.DLL of version 5.1",
     {},
     {"replace_file {made}\\5.1\\ZUMRILS.DLL version 5.1"}},
    // A folder where the library should be.
    {"FolderInTheLibrarysPlace",
     {{"5.1", "folder"}},
     {},
     {},
     {},
     "library_path_is_folder",
     "\"{made}\\5.1\\ZUMRILS.DLL\" is a folder, not a library file: remove it and put a 32-bit ZUMRILS.DLL or "
     "ZUMRILM.DLL of at least version 5.1 in its place",
     {"  load     \"{made}\\5.1\\ZUMRILS.DLL\": not loadable (error 5): it is a folder, not a library file"},
     {"remove_folder {made}\\5.1\\ZUMRILS.DLL; put_file ZUMRILS.DLL into {made}\\5.1"}},
    // The library's detach never ends: a program that binds it hangs at its end.
    {"LibraryDetachHangs",
     {{"5.1", "unload_spins_s"}},
     {},
     {},
     {},
     "detach_hangs",
     "the process that loaded the module did not end within 5 seconds after binding: the detach code of a library loaded "
     "here does not end (\"{made}\\5.1\\ZUMRILS.DLL\", the run-time library), and a program hangs at its end; repair or "
     "replace that library by a working 32-bit ZUMRILS.DLL of version 5.1",
     {},
     {"replace_file {made}\\5.1\\ZUMRILS.DLL version 5.1"},
     true},
    // A module that takes only the M variant: the newer version installed has only the S library, and will not do.
    {"NewerVersionHasOnlyTheOtherVariant",
     {{"4.0", "v40m", true}, {"6.0", "v60s"}},
     {},
     {},
     {},
     "install_version",
     keys_rule + "\"4.0\", whose library \"{made}\\4.0\\ZUMRILM.DLL\" is version 4.0; no installed version has a library "
                 "the module takes (ZUMRILM.DLL of at least version 5.1): " + or_install51 +
         "; or install one of a later version and set the \"DefaultVersion\" value of " + product + " to it",
     {},
     {"install_version 5.1", "install_version any, default HKLM\\Software\\Talverin\\Quillmere DefaultVersion"},
     false,
     1,
     "sel05"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExplainMachine, testing::ValuesIn(machine_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
