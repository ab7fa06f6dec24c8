// braxilon-explain's advice, proven by following it. Each row makes a broken
// install (the product's keys in a private key, stand-in libraries in a
// folder of its own), runs the tool and checks the fix it gives: its kind
// in JSON and its line in the text report, with the plain words beside it.
// Where the fix is a change to the install, the test then makes that
// change, doing the steps of its first way (fix_arguments.ways, through
// follow_fix.h), never from its knowledge of the row, and makes a real
// first call of BRAXILON with --call: it must now return with status 4.
#include <gtest/gtest.h>
#include <algorithm>
#include "explain/follow_fix.h"
#include "support/harness.h"
#include "support/tool_run.h"
#include "support/process.h"

namespace {

constexpr char product[] = "Software\\Talverin\\Quillmere";

struct reg_value {
  const char* key;  // below the product key
  const char* name;
  std::string data;          // "{made}" expanded; stored as it stands (REG_SZ with its terminator)
  DWORD type = REG_SZ;       // REG_BINARY: stored without a terminator
};

struct made_file {
  const char* name;     // below the row's folder: "ZUMRILS.DLL", "cwd\\" for a folder
  const char* variant;  // the stand-in folder below tests/rt it comes from
};

struct advice_row {
  const char* name;
  std::vector<reg_value> values;
  std::vector<made_file> made;
  std::vector<std::string> args;   // more options; "{made}" expanded
  const char* fix_kind;
  std::string fix;                 // the fix line's text
  std::vector<std::string> lines;  // whole lines the text report holds
  bool follow;                     // the fix changes the install: follow it
  std::vector<std::string> absent = {};  // texts the fix line must not hold
};
void PrintTo(const advice_row& r, std::ostream* os) { *os << r.name; }

std::string temp_folder() {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  return std::string(temp) + "braxilon-advice-" + std::to_string(GetCurrentProcessId());
}

// "{made}" is the row's folder; "{fill 260}" makes the text that many bytes
// long with entries of folders that do not exist.
std::string expanded(std::string s, const std::string& made) {
  for (size_t at; (at = s.find("{made}")) != std::string::npos;) s.replace(at, 6, made);
  const size_t fill = s.find("{fill ");
  if (fill == std::string::npos) return expand_folders(s);
  const size_t end = s.find('}', fill), want = std::stoul(s.substr(fill + 6, end - fill - 6));
  std::string head = expand_folders(s.substr(0, fill)), tail = expand_folders(s.substr(end + 1));
  for (size_t left; (left = want - head.size() - tail.size()) > 0;) {
    const size_t chunk = left > 100 && left - 100 < 6 ? left - 6 : std::min<size_t>(left, 100);
    head += ";C:\\" + std::string(chunk - 4, 'x');
  }
  return head + tail;
}

// --- following a fix: its first way's steps (follow_fix.h), from their arguments ----

std::string base_of(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// A new folder below the row's, holding a copy of file.
std::string folder_with(const std::string& made, const char* name, const std::string& file) {
  const std::string dir = made + "\\" + name;
  CreateDirectoryA(dir.c_str(), nullptr);
  EXPECT_TRUE(CopyFileA(file.c_str(), (dir + "\\" + base_of(file)).c_str(), FALSE)) << file;
  return dir;
}

void follow(const json_value& doc, const std::string& made, std::vector<std::string>& args) {
  const json_value& a = doc["fix_arguments"];
  if (!a["ways"].items.empty()) {
    follow_context c{made, &args};
    follow_way(a["ways"].items[0], c);
    return;
  }
  // A folder too long for a file name gives no typed way: which shorter folder is the person's to choose.
  ASSERT_EQ(doc["fix_kind"].str(), "bin_entry_too_long") << "the test does not know how to follow it";
  const std::string dir =
      folder_with(made, "short", standin_library(a["required"]["files"].items.at(0).str(), a["required"]));
  std::string list = registry_text(a["key"].str(), a["value"].str());
  const size_t at = list.find(a["text"].str());
  ASSERT_NE(at, std::string::npos);
  set_registry_text(a["key"].str(), a["value"].str(), list.replace(at, a["text"].str().size(), dir));
}

class ExplainAdvice : public testing::TestWithParam<advice_row> {};

TEST_P(ExplainAdvice, FixKindLineAndFollowingIt) {
  const advice_row& r = GetParam();
  const std::string made = temp_folder();
  remove_tree(utf16_of(made));
  CreateDirectoryA(made.c_str(), nullptr);
  for (const made_file& f : r.made) {
    const std::string name = f.name;
    if (name.back() == '\\') {
      CreateDirectoryA((made + "\\" + name).c_str(), nullptr);
      continue;
    }
    EXPECT_TRUE(CopyFileA((build_path("tests/rt/") + f.variant + "\\" + base_of(name)).c_str(), (made + "\\" + name).c_str(),
                          FALSE))
        << name;
  }
  registry_sandbox sandbox;
  for (const reg_value& v : r.values) {
    const std::string data = expanded(v.data, made);
    sandbox.set(std::string(product) + (*v.key ? "\\" : "") + v.key, v.name, v.type, v.type == REG_SZ ? sz(data) : data);
  }
  std::vector<std::string> args = {"--dll", module_path(""), "--hklm", sandbox.root()};
  for (const std::string& a : r.args) args.push_back(expanded(a, made));

  const tool_run text = run_tool(args);
  EXPECT_EQ(text.code, 1) << text.out << text.err;
  const std::vector<std::string> lines = lines_of(text.out);
  const std::string fix = line_starting(lines, "fix      ");
  EXPECT_EQ(fix, "fix      " + expanded(r.fix, made)) << text.out;
  for (const std::string& l : r.lines)
    EXPECT_NE(std::find(lines.begin(), lines.end(), expanded(l, made)), lines.end()) << expanded(l, made) << "\n" << text.out;
  for (const std::string& a : r.absent) EXPECT_EQ(fix.find(a), std::string::npos) << a;

  args.push_back("--json");
  const tool_run json = run_tool(args);
  const json_value doc = report_json(json);
  EXPECT_EQ(doc["fix_kind"].str(), r.fix_kind) << json.out;
  EXPECT_EQ(doc["fix"].str(), fix.substr(9));

  if (r.follow) {
    follow(doc, made, args);
    const tool_run report = run_tool(args);
    EXPECT_EQ(report.code, 0) << report.out;
    args.push_back("--call");
    const tool_run call = run_tool(args);
    const json_value called = report_json(call);
    EXPECT_EQ(call.code, 0) << call.out << call.err;
    EXPECT_TRUE(called["call"]["returned"].flag) << call.out;
    EXPECT_EQ(called["call"]["status"].num, 4) << call.out;
  }
  remove_tree(utf16_of(made));
}

const advice_row advice_rows[] = {
    // 1. The default installed version is too old: install the version required, whose installer writes its keys.
    {"DefaultVersionTooOld",
     {{"", "DefaultVersion", "4.0"}, {"4.0\\COBOL", "Version", "4.0"}, {"4.0\\COBOL\\4.0\\Install", "BIN", "{made}"}},
     {{"ZUMRILS.DLL", "v40s"}},
     {},
     "install_version",
     "the module reads the version key \"5.1\" first and, as it is missing, the one the \"DefaultVersion\" value names, "
     "\"4.0\", whose library \"{made}\\ZUMRILS.DLL\" is version 4.0; no installed version has a library the module "
     "takes (ZUMRILS.DLL or ZUMRILM.DLL of at least version 5.1): install the Quillmere run-time of version 5.1 (its installer writes the key "
     "\"HKLM\\Software\\Talverin\\Quillmere\\5.1\"); or install one of a later version and set the \"DefaultVersion\" "
     "value of \"HKLM\\Software\\Talverin\\Quillmere\" to it",
     {},
     true,
     {"replace"}},
    // 2. Two entries missing, and a library of the other variant's object support beside the library.
    {"EntriesMissingTwo",
     {{"5.1\\COBOL", "Version", "5.1"}, {"5.1\\COBOL\\5.1\\Install", "BIN", "{made}"}},
     {{"ZUMRILS.DLL", "missing_s"}, {"WEXOM.DLL", "wexom"}},
     {},
     "entry_missing",
     "\"{made}\\ZUMRILS.DLL\" (version 5.1) lacks the entries qX_ld_dynlnk_lib_init and qX_ld_load_ldnames_unlock, which "
     "the module binds: replace it by a complete 32-bit ZUMRILS.DLL of version 5.1 that exports them, or put the "
     "object-support library \"{made}\\WEXOS.DLL\" that has them beside it",
     {},
     true,
     {"WEXOM"}},
    // 3. The library is there, and a library it imports is not.
    {"ImportMissing",
     {{"5.1\\COBOL", "Version", "5.1"}, {"5.1\\COBOL\\5.1\\Install", "BIN", "{made}"}},
     {{"ZUMRILS.DLL", "needs_support_s"}, {"cwd\\", ""}},
     {"--host-cwd", "{made}\\cwd"},
     "provide_import",
     "\"{made}\\ZUMRILS.DLL\" imports \"QXSUPP.DLL\", which the loader looks for in the folders it searches for a bare "
     "name (listed under that load), not beside that library: put \"QXSUPP.DLL\" into the folder of the program that "
     "loads the module, or into another of the folders listed under that load",
     {"  load     \"{made}\\ZUMRILS.DLL\": cannot be loaded (error 126): it imports \"QXSUPP.DLL\", which is in none "
      "of the folders searched"},
     true},
    // 4. The "Selector" value chose the variant that is not there: the value and its key are named.
    {"SelectorChoseTheOtherVariant",
     {{"5.1\\COBOL", "Version", "5.1"}, {"5.1\\COBOL", "Selector", "M"}, {"5.1\\COBOL\\5.1\\Install", "BIN", "{made}"}},
     {{"ZUMRILS.DLL", "v51s"}},
     {},
     "other_variant",
     "only the other variant's library \"{made}\\ZUMRILS.DLL\" is present: install the M variant, or change the "
     "\"Selector\" value of \"HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL\" from \"M\" to \"S\"",
     {},
     true},
    // 5. "DefaultVersion" fills its 20 bytes without an end: not used, although its key is there.
    {"DefaultVersionWithoutEnd",
     {{"", "DefaultVersion", "6.0" + std::string(17, ' '), REG_BINARY},
      {"6.0\\COBOL", "Version", "6.0"},
      {"6.0\\COBOL\\6.0\\Install", "BIN", "{made}"}},
     {{"ZUMRILS.DLL", "v60s"}},
     {},
     "default_version_unusable",
     "correct the \"DefaultVersion\" value of \"HKLM\\Software\\Talverin\\Quillmere\": it fills the module's 20-byte "
     "buffer without an end, so the module does not use it and finds no version key; make it name the key of an "
     "installed version (the keys there: \"6.0\")",
     {"           the version key the module asks for is missing, and it fills the module's 20-byte buffer without an "
      "end: the module does not use it, so it opens no version key"},
     true,
     {"no key either"}},
    // 6. "BIN" fills its 260 bytes without an end: not read; the module searches the standard order.
    {"BinWithoutEnd",
     {{"5.1\\COBOL", "Version", "5.1"},
      {"5.1\\COBOL\\5.1\\Install", "BIN", "{made}{fill 260}", REG_BINARY}},
     {{"ZUMRILS.DLL", "v51s"}},
     {},
     "bin_unusable",
     "the \"BIN\" value of \"HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL\\5.1\\Install\" fills the module's 260-byte "
     "buffer without an end, so the module does not read it and searches only the loader's standard folders: shorten it "
     "to at most 259 characters (260 bytes with its end); entry 1 \"{made}\" holds ZUMRILS.DLL of version 5.1, which the "
     "module takes: for instance set it to \"{made}\"",
     {"           it fills the module's 260-byte buffer without an end: the module does not read it, and searches only "
      "the loader's standard folders (the box says \"on the system path\")"},
     true,
     {"put ZUMRILS"}},
    // 7. A BIN entry too long for a file name is skipped, and said so.
    {"BinEntryTooLong",
     {{"5.1\\COBOL", "Version", "5.1"}, {"5.1\\COBOL\\5.1\\Install", "BIN", "C:\\" + std::string(247, 'a')}},
     {},
     {},
     "bin_entry_too_long",
     "the \"BIN\" value of \"HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL\\5.1\\Install\" names a folder too long for "
     "a file name (entry 1, 250 characters; the module takes at most 248, its final '\\' included): put ZUMRILS.DLL or "
     "ZUMRILM.DLL of at least version 5.1 into a folder with a shorter path, and name that one in it",
     {"           entry 1 \"C:\\" + std::string(247, 'a') +
      "\": not tried: too long for a file name (250 characters; with the library's name the module's 260-byte file name "
      "holds a folder of at most 248, its final '\\' included), so the module skips it"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExplainAdvice, testing::ValuesIn(advice_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

std::vector<reg_value> install(const std::string& bin) {
  return {{"5.1\\COBOL", "Version", "5.1"}, {"5.1\\COBOL\\5.1\\Install", "BIN", bin}};
}

void set_values(registry_sandbox& sandbox, const std::vector<reg_value>& values) {
  for (const reg_value& v : values)
    sandbox.set(std::string(product) + "\\" + v.key, v.name, v.type, sz(expand_folders(v.data)));
}

// 8. An install whose run-time entry faults: the report binds it and passes,
// and its still line names --call, which makes the real call; the call's
// report says what to do, and names the export the fault lies in.
TEST(ExplainAdvice, AnEntryThatFaultsIsFoundByTheCall) {
  registry_sandbox sandbox;
  set_values(sandbox, install("{crash_s}"));
  std::vector<std::string> args = {"--dll", module_path(""), "--hklm", sandbox.root()};
  const tool_run report = run_tool(args);
  EXPECT_EQ(report.code, 0) << report.out;
  const std::string still = line_starting(lines_of(report.out), "still    ");
  const std::string call_words =
      "the run-time library's own code was not run: an entry can still fail when it is called, which --call shows with "
      "one real call of BRAXILON";
  EXPECT_TRUE(still.size() > call_words.size() && still.compare(still.size() - call_words.size(), std::string::npos, call_words) == 0)
      << still;
  args.push_back("--json");
  const json_value doc = report_json(run_tool(args));
  EXPECT_NE(std::find_if(doc["still_conditions"].items.begin(), doc["still_conditions"].items.end(),
                         [](const json_value& c) { return c.str() == "call"; }),
            doc["still_conditions"].items.end());

  args.push_back("--call");
  const json_value call = report_json(run_tool(args));
  EXPECT_EQ(call["fix_kind"].str(), "library_crashed");
  EXPECT_EQ(call["fix_arguments"]["export"].str(), "_qXgprogchain");
  const std::string file = build_path("tests/rt/crash_s") + "\\ZUMRILS.DLL";
  EXPECT_EQ(call["fix_arguments"]["library"].str(), file);
  args.pop_back();
  args.back() = "--call";
  const std::vector<std::string> lines = lines_of(run_tool(args).out);
  EXPECT_EQ(lines.back().rfind("fix      the run-time library's own code crashed at \"" + file + "\"+0x", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" (_qXgprogchain+0x0), where the module called it: replace \"" + file + "\""), std::string::npos)
      << lines.back();
}

// 9. The folders searched, each labelled with why the loader searches it, a
// folder searched again marked so: in the text and in the JSON report.
TEST(ExplainAdvice, SearchedFoldersAreLabelled) {
  registry_sandbox sandbox;
  const std::string tools = build_path("tests/rt/wexos");
  const std::vector<std::string> args = {"--dll", module_path(""), "--hklm", sandbox.root(), "--entry",
                                         "qX_ld_dynlnk_lib_check", "--host-cwd", build_path("tests/rt/wexom"),
                                         "--path", tools + ";" + tools};
  const tool_run text = run_tool(args);
  const std::vector<std::string> lines = lines_of(text.out);
  char system[MAX_PATH], windows[MAX_PATH];
  GetSystemDirectoryA(system, sizeof system);
  GetWindowsDirectoryA(windows, sizeof windows);
  const std::string folders = "\"" + build_path("module") + "\" (the program's folder), \"" + system + "\" (system), \"" +
                              windows + "\\system\" (16-bit system), \"" + windows + "\" (Windows), \"" +
                              build_path("tests/rt/wexom") + "\" (the working directory), \"" + tools + "\" (PATH), \"" +
                              tools + "\" (PATH, searched already)";
  EXPECT_EQ(line_starting(lines, "search   "), "search   bare and relative names, in order: " + folders) << text.out;
  EXPECT_EQ(line_starting(lines, "           searched "), "           searched " + folders) << text.out;
  std::vector<std::string> roles;
  const json_value doc = report_json(run_tool([&] {
    std::vector<std::string> a = args;
    a.push_back("--json");
    return a;
  }()));
  for (const json_value& f : doc["candidates"].items.at(0)["searched_folders"].items)
    roles.push_back(f["role"].str() + (f["repeated"].flag ? " again" : ""));
  EXPECT_EQ(roles, (std::vector<std::string>{"program", "system", "system16", "windows", "working", "path", "path again"}));
  EXPECT_EQ(strings_of(doc["host"]["search_folders"], "path"), strings_of(doc["candidates"].items.at(0)["searched_folders"], "path"));
}

// The tool says its version, and its help says what each exit code means.
TEST(ExplainCommandLine, VersionAndExitCodes) {
  const tool_run version = run_tool({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(lines_of(version.out), std::vector<std::string>{std::string("braxilon-explain ") + BRAXILON_PROJECT_VERSION});
  const tool_run help = run_tool({"--help"});
  const std::vector<std::string> lines = lines_of(help.out);
  const auto at = std::find(lines.begin(), lines.end(), "exit codes:");
  ASSERT_NE(at, lines.end()) << help.out;
  for (const char* code : {"  0  every entry binds", "  1  an entry would end the process", "  2  bad use"}) {
    bool found = false;
    for (auto l = at; l != lines.end(); ++l) found = found || l->rfind(code, 0) == 0;
    EXPECT_TRUE(found) << code;
  }
}

}  // namespace
