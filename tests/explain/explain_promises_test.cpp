// What braxilon-explain promises a user in words, held to the letter: the
// still line of a pass, the verdict of a --call whose binding fails and of
// one whose process ends during the call, the host's flags as it names
// them, a refusal that says the right thing for an --entry outside the
// code page and for a program image, the variants the requirements take as
// the JSON report names them.
#include <gtest/gtest.h>
#include "explain/machine.h"
#include "support/tool_run.h"
#include "support/process.h"

namespace {

std::vector<std::string> tool_args(const machine& m, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--dll", module_path(""), "--hklm", m.hklm()};
  for (const std::string& a : more) args.push_back(m.expand(a));
  return args;
}

// A pass without host options names each option to rerun with, and what it is for.
TEST(ExplainPromises, StillLineOfAPass) {
  const machine m = machine_with({{"5.1", "v51s"}});
  const tool_run run = run_tool(tool_args(m));
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(line_starting(lines_of(run.out), "still    "),
            "still    the program can still fail here if its host loads a run-time library first or searches otherwise; "
            "rerun with --preload FILE for each run-time library the host loads first, --dll-directory DIR if it calls "
            "SetDllDirectoryA, --default-dll-directories FLAGS and --add-dll-directory DIR if it calls "
            "SetDefaultDllDirectories and AddDllDirectory, --path LIST for the PATH it sets, --host-dir DIR for its own "
            "folder and --host-cwd DIR for its working directory; the run-time library's own code was not run: an entry "
            "can still fail when it is called, which --call shows with one real call of BRAXILON")
      << run.out;
}

// The binding failure of a real call ends the program with -1, as the verdict says.
TEST(ExplainPromises, CallVerdictOfTheBox) {
  const machine m = machine_with({});
  const tool_run run = run_tool(tool_args(m, {"--call"}));
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(line_starting(lines_of(run.out), "verdict  "),
            "verdict  FAILS: a run-time entry could not be bound: a program calling BRAXILON here shows this box and ends "
            "with exit code -1")
      << run.out;
}

// A run-time entry that ends the process during the call: the call did not return.
TEST(ExplainPromises, ProcessEndedDuringTheCall) {
  const machine m = machine_with({{"5.1", "exits_s"}});
  const tool_run run = run_tool(tool_args(m, {"--call", "--json"}));
  const json_value doc = report_json(run);
  EXPECT_EQ(run.code, 1);
  EXPECT_FALSE(doc["call"]["returned"].flag) << run.out;
  EXPECT_EQ(doc["verdict"].str(), "FAILS: the child ended with exit code 3 before BRAXILON returned");
  EXPECT_EQ(doc["fix_kind"].str(), "ended_early");
}

// The flags given by their names have the system's values.
TEST(ExplainPromises, DefaultDirectoryFlagsByName) {
  const machine m = machine_with({});
  const std::vector<std::string> args =
      tool_args(m, {"--default-dll-directories", "LOAD_LIBRARY_SEARCH_USER_DIRS|LOAD_LIBRARY_SEARCH_SYSTEM32",
                    "--add-dll-directory", "{v51s}"});
  const tool_run run = run_tool(args);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(line_starting(lines_of(run.out), "dirs     "),
            "dirs     0xC00 (LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32; SetDefaultDllDirectories)")
      << run.out;
  std::vector<std::string> json = args;
  json.push_back("--json");
  EXPECT_EQ(report_json(run_tool(json))["host"]["default_dll_directories"].num, 0xC00);
}

// An --entry the ANSI code page cannot hold is refused as such, not as an entry the module lacks.
TEST(ExplainPromises, EntryOutsideTheCodePage) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page holds every character";
  const std::string tool = build_path("module/braxilon-explain.exe");
  const process_run run = run_process(utf16_of(tool), {L"--dll", utf16_of(module_path("")), L"--entry", L"qX_\x4E2D"});
  EXPECT_EQ(run.code, 2u);
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("the value of --entry (\"qX_\\u{4E2D}\") has characters outside the ANSI code page"),
            std::string::npos)
      << run.err;
}

// A program image is not a DLL.
TEST(ExplainPromises, ProgramImageIsNotADll) {
  const tool_run run = run_tool({"--dll", build_path("module/braxilon-explain.exe")});
  expect_bad_use(run, ": not a DLL (a program image)");
}

// The variants a module's requirements take, by their JSON names.
TEST(ExplainPromises, RequirementVariants) {
  const machine m = machine_with({});
  const struct {
    const char* module;
    const char* variants;
  } rows[] = {{"", "either"}, {"sel05", "M_only"}, {"sel04", "S_only"}};
  for (const auto& r : rows) {
    const json_value doc = report_json(
        run_tool({"--dll", module_path(r.module), "--hklm", m.hklm(), "--entry", "qX_ld_dynlnk_lib_check", "--json"}));
    EXPECT_EQ(doc["requirements"]["variants"].str(), r.variants) << r.module;
  }
}

}  // namespace
