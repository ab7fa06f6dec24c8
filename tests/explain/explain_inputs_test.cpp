// braxilon-explain given what no machine should hold, and still answering
// rightly: a search list whose walk is slow, a library that starts slowly,
// prints megabytes or never ends its detach, a version record or an import
// that is damaged, a folder the host adds that does not exist; values that
// would forge or cut a line (a line feed, C1 controls, a backslash that
// reads as an escape, an error line longer than any buffer). Each gives a
// report (or its one line) that says what happened, whole and unforged.
#include <gtest/gtest.h>
#include <algorithm>
#include "explain/machine.h"
#include "support/tool_run.h"
#include "support/process.h"

namespace {

std::vector<std::string> tool_args(const machine& m, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--dll", module_path(""), "--hklm", m.hklm()};
  for (const std::string& a : more) args.push_back(m.expand(a));
  return args;
}

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<const char*> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A "BIN" value the module's walk takes long over: a report, not a child
// blamed for the time its binding takes, and the box of the real call.
void expect_a_whole_report(const std::string& bin) {
  const machine m = machine_with({{"5.1", "", false, bin}});
  const tool_run text = run_tool(tool_args(m), 120000);
  EXPECT_EQ(text.code, 1) << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> lines = lines_of(text.out);
  EXPECT_EQ(line_starting(lines, "verdict  "),
            "verdict  FAILS: of 11 entries, 11 would end the process in the binding failure report and 0 would be "
            "dropped (null entry)")
      << text.out;
  EXPECT_NE(line_starting(lines, "fix      "), "");
  const tool_run call = run_tool(with(tool_args(m), {"--json", "--call"}));
  EXPECT_EQ(report_json(call)["call"]["box"]["text"].str(), box_text(lines)) << call.out;
}

TEST(ExplainSlowWalk, BinOfTwoHundredSemicolons) { expect_a_whole_report(std::string(200, ';')); }

TEST(ExplainSlowWalk, BinOf129RelativeEntries) {
  std::string bin = "r";
  for (int i = 1; i < 129; ++i) bin += ";r";
  ASSERT_EQ(bin.size(), 257u);
  expect_a_whole_report(bin);
}

// A start-up of 10 seconds is slow, not hung: the report and the call go through.
TEST(ExplainSlowStart, TenSecondStartUp) {
  const machine m = machine_with({{"5.1", "start_slow_s"}});
  const tool_run json = run_tool(with(tool_args(m), {"--json"}), 120000);
  EXPECT_EQ(json.code, 0) << json.out << json.err;
  EXPECT_EQ(report_json(json)["library"].str(), m.folder() + "\\5.1\\ZUMRILS.DLL");
  const tool_run call = run_tool(with(tool_args(m), {"--json", "--call"}), 120000);
  EXPECT_EQ(call.code, 0) << call.out << call.err;
}

// The call returns; the library's detach then never ends. The call's result
// is what it was, and the end that hangs is said as such.
TEST(ExplainCallEnd, DetachThatNeverEnds) {
  const machine m = machine_with({{"5.1", "unload_spins_s"}});
  const tool_run call = run_tool(with(tool_args(m), {"--json", "--call"}), 120000);
  EXPECT_EQ(call.code, 1) << call.out << call.err;
  const json_value doc = report_json(call);
  EXPECT_TRUE(doc["call"]["returned"].flag) << call.out;
  EXPECT_EQ(doc["call"]["status"].num, 4);
  EXPECT_EQ(doc["call"]["return_code"].num, 0);
  EXPECT_EQ(doc["verdict"].str(),
            "FAILS: BRAXILON returned with status 4 and return code 0, but the child did not end within 10 seconds after "
            "it and was stopped");
  EXPECT_EQ(doc["fix_kind"].str(), "end_hangs");
  EXPECT_LT(call.took_ms, 40000u);
}

// A library that prints 8 MiB while it starts: its output is relayed up to
// a megabyte, and the cut is marked.
TEST(ExplainRelayedOutput, EightMegabytesAreCutWithANote) {
  const machine m = machine_with({{"5.1", "prints_8m_s"}});
  const tool_run text = run_tool(tool_args(m), 120000);
  EXPECT_EQ(text.code, 0) << text.err.substr(0, 200);
  const std::vector<std::string> err = lines_of(text.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "braxilon-explain: the output of the process that loaded the module is cut here, after 1048576 bytes; "
            "7340032 more bytes were not shown");
  EXPECT_EQ(err.front().rfind("stand-in prints_8m_s line 00000000 ", 0), 0u) << err.front();
  // What was relayed is the first megabyte, the console's carriage returns aside.
  EXPECT_LT(text.err.size() - std::count(text.err.begin(), text.err.end(), '\r'), (1u << 20) + 200);
}

// A folder the host adds that does not exist: AddDllDirectory fails, and a
// host that ignores the failure goes on; so does the report.
TEST(ExplainHostSetUp, AddedFolderThatDoesNotExist) {
  const machine m = machine_with({});
  const std::string missing = m.folder() + "\\no-such-folder";
  const std::vector<std::string> args =
      tool_args(m, {"--add-dll-directory", missing, "--default-dll-directories", "0x1000", "--add-dll-directory", "{v51s}"});
  const tool_run text = run_tool(args);
  EXPECT_EQ(text.code, 0) << text.out << text.err;
  const std::string line = line_starting(lines_of(text.out), "adddir   \"" + missing);
  EXPECT_EQ(line.rfind("adddir   \"" + missing + "\": AddDllDirectory failed (error ", 0), 0u) << text.out;
  EXPECT_NE(line.find("); a host that ignores the failure goes on without it"), std::string::npos) << line;
  const json_value doc = report_json(run_tool(with(args, {"--json"})));
  EXPECT_EQ(doc["host"]["added_dll_directories_failed"].items.at(0)["folder"].str(), missing);
  EXPECT_EQ(run_tool(with(args, {"--call"})).code, 0);
}

// The --call of a library whose version record lies outside its image, or
// whose import names an entry its DLL lacks: the library is named, not the
// module, not ntdll.
TEST(ExplainCallNamesTheLibrary, VersionRecordOutsideItsImage) {
  const machine m = machine_with({{"5.1", "qxid-outside"}});
  const json_value doc = report_json(run_tool(with(tool_args(m), {"--json", "--call"})));
  EXPECT_EQ(doc["fix_kind"].str(), "version_record_unreadable");
  EXPECT_EQ(doc["fix_arguments"]["library"].str(), m.folder() + "\\5.1\\ZUMRILS.DLL");
}

TEST(ExplainCallNamesTheLibrary, ImportThatItsLibraryLacks) {
  const machine m = machine_with({{"5.1", "import-damaged"}});
  const json_value doc = report_json(run_tool(with(tool_args(m), {"--json", "--call"})));
  EXPECT_EQ(doc["fix_kind"].str(), "missing_import_called");
  EXPECT_EQ(doc["fix_arguments"]["library"].str(), "KERNEL32.dll");
  EXPECT_EQ(doc["fix_arguments"]["entry"].str(), "VirtualQuerX");
}

// A library whose start-up crashes gives the box; one whose start-up never
// ends stops the call at 20 seconds: either way the library is named.
TEST(ExplainCallNamesTheLibrary, StartUpThatCrashes) {
  const machine m = machine_with({{"5.1", "start_crash_s"}});
  const json_value doc = report_json(run_tool(with(tool_args(m), {"--json", "--call"})));
  EXPECT_EQ(doc["fix_kind"].str(), "library_will_not_start");
  EXPECT_EQ(doc["fix_arguments"]["asked"].str(), m.folder() + "\\5.1\\ZUMRILS.DLL");
  EXPECT_EQ(doc["fix_arguments"]["error"].num, 998);
}

TEST(ExplainCallNamesTheLibrary, StartUpThatHangs) {
  const machine m = machine_with({{"5.1", "start_hang_s"}});
  const tool_run call = run_tool(with(tool_args(m), {"--json", "--call"}), 120000);
  const json_value doc = report_json(call);
  EXPECT_EQ(call.code, 1);
  EXPECT_EQ(doc["verdict"].str(),
            "FAILS: the module's load of a library did not return within 20 seconds; the child was stopped");
  EXPECT_EQ(doc["fix_kind"].str(), "library_will_not_start");
  EXPECT_EQ(doc["fix_arguments"]["asked"].str(), m.folder() + "\\5.1\\ZUMRILS.DLL");
  EXPECT_LT(call.took_ms, 50000u);
}

// A host whose search leaves out the system folder: the call is not made,
// as such a host could not load the module, and the advice is the report's.
TEST(ExplainCallNamesTheLibrary, ModuleImportsOutOfReach) {
  const machine m = machine_with({{"5.1", "v51s"}});
  const tool_run call = run_tool(with(tool_args(m, {"--default-dll-directories", "0x200"}), {"--json", "--call"}));
  EXPECT_EQ(call.code, 1) << call.out << call.err;
  const json_value doc = report_json(call);
  EXPECT_FALSE(doc["call"]["entered"].flag) << call.out;
  EXPECT_EQ(doc["fix_kind"].str(), "module_imports_out_of_reach");
}

// --- values that would forge or cut a line -------------------------------

// A line feed in --hklm's key: one line on the error stream, the line feed shown.
TEST(ExplainLines, LineFeedInAnOption) {
  const tool_run run = run_tool({"--dll", module_path(""), "--hklm", "no-such-key\nverdict  OK"});
  expect_bad_use(run, "\"HKEY_CURRENT_USER\\no-such-key\\x0Averdict  OK\"");
}

// An error line longer than any fixed buffer is written whole.
TEST(ExplainLines, LongErrorLineIsWhole) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  std::string dir = std::string(temp) + "braxilon-long-" + std::to_string(GetCurrentProcessId());
  const std::string top = dir;
  CreateDirectoryA(dir.c_str(), nullptr);
  while (dir.size() < 1100) {
    dir += "\\" + std::string(60, 'd');
    ASSERT_TRUE(CreateDirectoryW(utf16_of("\\\\?\\" + dir).c_str(), nullptr)) << dir.size();
  }
  // Refused by the tool, and by its child (a preload it cannot load there).
  for (const std::vector<std::string>& option : {std::vector<std::string>{"--host-dir", dir},
                                                  std::vector<std::string>{"--preload", dir + "\\none.dll"}}) {
    std::vector<std::string> args = {"--dll", module_path("")};
    args.insert(args.end(), option.begin(), option.end());
    const tool_run run = run_tool(args);
    EXPECT_EQ(run.code, 2) << option[0];
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("\"" + option[1] + "\""), std::string::npos) << run.err;
  }
  remove_tree(utf16_of(top));
}

// C1 controls (U+0080 to U+009F, as the ANSI code page gives bytes that
// name no character of its own) and a backslash followed by what reads as an
// escape, in a registry value: shown escaped in the text report, kept as
// they are in the JSON document.
TEST(ExplainLines, ControlsAndBackslashesOfAValue) {
  if (GetACP() != 1252) GTEST_SKIP() << "made for the code page 1252, where 0x81 and 0x9D name no character";
  const machine m = machine_with({});
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (m.hklm() + "\\" + product_key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char data[] = "6.0\x81\x9D\\x41";
  ASSERT_EQ(RegSetValueExA(key, "DefaultVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data), ERROR_SUCCESS);
  RegCloseKey(key);
  const tool_run text = run_tool(tool_args(m));
  EXPECT_EQ(text.out.find('\x81'), std::string::npos);
  EXPECT_EQ(text.out.find('\x9D'), std::string::npos);
  EXPECT_NE(text.out.find("\"6.0\\u{0081}\\u{009D}\\x5Cx41\""), std::string::npos) << text.out;
  const tool_run json = run_tool(with(tool_args(m), {"--json"}));
  EXPECT_EQ(json.out.find("\xC2\x81"), std::string::npos) << "a C1 control unescaped in the JSON document";
  const json_value doc = report_json(json);
  bool found = false;
  for (const json_value& l : doc["registry"].items)
    if (l["value"].str() == "DefaultVersion") {
      found = true;
      EXPECT_EQ(l["text"].str(), "6.0\xC2\x81\xC2\x9D\\x41");
    }
  EXPECT_TRUE(found);
}

}  // namespace
