// braxilon-explain loads no library of its own from a folder a user may
// share with others: a version.dll planted beside the tool, or in the
// folder given as --host-dir (where the tool runs a copy of itself), does
// not run, in the report, in --call or for --help, with the Windows load
// order forced under Wine (version=n,b: Wine would take its own first);
// each row first sees it run for a program that imports version.dll; and
// the tool's image imports only libraries the system protects. And the copy the tool places in the host's folder cannot
// be swapped for another program before it starts: a program that renames
// a copy of itself over each new copy, racing twenty runs, never gets run;
// each run gives its report, or refuses in one line (the copy is held from
// its check on, so the racer wins only the moment between the copy's write
// and its hold, and then the check refuses it).
#include <windows.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include "support/tool_run.h"
#include "support/harness.h"
#include "peimage/pe_view.h"
#include "support/process.h"

namespace {

// A folder of this process's own below the temporary folder, empty.
std::string fresh_folder(const std::string& stem) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string dir = std::string(temp) + stem + "-" + std::to_string(GetCurrentProcessId());
  remove_tree(utf16_of(dir));
  EXPECT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << dir;
  return dir;
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string file_text(const std::string& path) {
  const std::vector<uint8_t> b = read_file_bytes(path);
  return std::string(b.begin(), b.end());
}

// Runs exe with args and the planted library's log named. The Windows
// order for version.dll is the test's own (BRAXILON_DLL_OVERRIDES in
// tests/explain/CMakeLists.txt), which Wine hands down.
tool_run run_planted(const std::string& exe, const std::vector<std::string>& args, const std::string& log) {
  process_start how;
  how.environment = {{"BRAXILON_PLANTED_LOG", log}};
  started_process p = start_process(exe, args, how);
  const process_run run = wait_for_process(p, 60000);
  EXPECT_TRUE(run.ran) << p.command;
  return {static_cast<int>(run.code), run.out, run.err, static_cast<unsigned>(run.took_ms)};
}

// The control: a program in dir that imports version.dll runs the planted
// one, which logs it, so the row can see a planted library run at all.
void expect_planted_library_runs_for_an_importer(const std::string& dir, const std::string& log) {
  const std::string control = dir + "\\planted_control.exe";
  ASSERT_TRUE(CopyFileA(build_path("tests/planted_control.exe").c_str(), control.c_str(), FALSE));
  run_planted(control, {}, log);
  ASSERT_NE(file_text(log).find("planted_control.exe"), std::string::npos)
      << "the planted version.dll did not run for a program that imports it: the load order is not Windows'";
  DeleteFileA(control.c_str());
  DeleteFileA(log.c_str());
}

// A report of the module as shipped: its file version read, all entries bound.
void expect_report(const tool_run& run, const char* what) {
  EXPECT_EQ(run.code, 0) << what << ": " << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_NE(line_starting(lines, "file     ").find("1.0.0.0"), std::string::npos) << what << ":\n" << run.out;
  EXPECT_EQ(line_starting(lines, "verdict  OK").empty(), false) << what << ":\n" << run.out;
}

// The install the reports bind to: the product's keys naming the v51s stand-in.
void install_v51s(registry_sandbox& sandbox) {
  const std::string cobol = "Software\\Talverin\\Quillmere\\5.1\\COBOL";
  sandbox.set(cobol, "Version", REG_SZ, sz("5.1"));
  sandbox.set(cobol + "\\5.1\\Install", "BIN", REG_SZ, sz(build_path("tests/rt/v51s")));
}

// The tool's image imports only libraries Windows keeps as known ones,
// mapped from the system folder whatever the search (version.dll is none);
// and neither user32 nor shell32, whose copies under Wine import
// version.dll by a search that begins in the program's folder: the tool
// loads those two from the system folder itself when it first needs them.
TEST(ExplainPlanting, ToolImportsOnlyLibrariesTheSystemProtects) {
  const std::vector<uint8_t> bytes = read_file_bytes(build_path("module/braxilon-explain.exe"));
  const pe_file pe(bytes);
  ASSERT_TRUE(pe.ok()) << pe.error();
  std::set<std::string> dlls;
  for (std::string d : pe.import_dlls()) {
    for (char& c : d) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    dlls.insert(d);
  }
  EXPECT_EQ(dlls, (std::set<std::string>{"advapi32.dll", "kernel32.dll", "msvcrt.dll"}));
}

TEST(ExplainPlanting, NothingOfAVersionDllBesideTheTool) {
  const std::string dir = fresh_folder("braxilon-planted-tool");
  for (const char* f : {"module/braxilon-explain.exe", "module/braxilon.dll", "tests/planted/version.dll"}) {
    const std::string from = build_path(f);
    ASSERT_TRUE(CopyFileA(from.c_str(), (dir + strrchr(from.c_str(), '\\')).c_str(), FALSE)) << from;
  }
  const std::string tool = dir + "\\braxilon-explain.exe", log = dir + "\\planted.log";
  expect_planted_library_runs_for_an_importer(dir, log);
  registry_sandbox sandbox;
  install_v51s(sandbox);
  const tool_run help = run_planted(tool, {"--help"}, log);
  EXPECT_EQ(help.code, 0);
  expect_report(run_planted(tool, {"--hklm", sandbox.root()}, log), "the report");
  const tool_run call = run_planted(tool, {"--hklm", sandbox.root(), "--call"}, log);
  EXPECT_EQ(call.code, 0) << call.err;
  EXPECT_FALSE(exists(log)) << "the planted version.dll ran in:\n" << file_text(log);
  remove_tree(utf16_of(dir));
}

TEST(ExplainPlanting, NothingOfAVersionDllInTheHostsFolder) {
  const std::string host = fresh_folder("braxilon-planted-host");
  ASSERT_TRUE(CopyFileA(build_path("tests/planted/version.dll").c_str(), (host + "\\version.dll").c_str(), FALSE));
  const std::string log = host + "\\planted.log";
  expect_planted_library_runs_for_an_importer(host, log);
  registry_sandbox sandbox;
  install_v51s(sandbox);
  const std::string tool = build_path("module/braxilon-explain.exe");
  expect_report(run_planted(tool, {"--hklm", sandbox.root(), "--host-dir", host}, log), "the report from the host's folder");
  const tool_run call = run_planted(tool, {"--hklm", sandbox.root(), "--host-dir", host, "--call"}, log);
  EXPECT_EQ(call.code, 0) << call.err;
  EXPECT_NE(call.out.find("1.0.0.0"), std::string::npos) << "the module's file version:\n" << call.out;
  EXPECT_FALSE(exists(log)) << "the planted version.dll ran in:\n" << file_text(log);
  remove_tree(utf16_of(host));
}

TEST(ExplainPlanting, RenamerRacingThePlacedCopy) {
  const std::string host = fresh_folder("braxilon-raced-host");
  const std::string stop = host + ".stop", log = host + ".impostor";
  DeleteFileA(stop.c_str());
  DeleteFileA(log.c_str());
  process_start racing;
  started_process racer = start_process(build_path("tests/copy_racer.exe"), {host, stop}, racing);
  ASSERT_NE(racer.pi.hProcess, nullptr);
  registry_sandbox sandbox;
  install_v51s(sandbox);
  int reports = 0, refusals = 0;
  for (int run = 0; run < 20; ++run) {
    process_start how;
    how.environment = {{"BRAXILON_IMPOSTOR_LOG", log}};
    started_process p =
        start_process(build_path("module/braxilon-explain.exe"), {"--hklm", sandbox.root(), "--host-dir", host}, how);
    const process_run r = wait_for_process(p, 60000);
    ASSERT_TRUE(r.ran);
    if (r.code == 2) {
      // A refusal says so, in one line about the host's folder.
      EXPECT_EQ(r.out, "") << "run " << run;
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find(host), std::string::npos) << r.err;
      ++refusals;
    } else {
      EXPECT_EQ(r.code, 0) << "run " << run << ": " << r.err;
      EXPECT_FALSE(line_starting(lines_of(r.out), "verdict  OK").empty()) << "run " << run << ":\n" << r.out;
      ++reports;
    }
  }
  const HANDLE stopped = CreateFileA(stop.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(stopped);
  const process_run raced = wait_for_process(racer, 10000);
  printf("%d reports, %d refusals; the racer:\n%s", reports, refusals, raced.out.c_str());
  EXPECT_FALSE(exists(log)) << "another program ran in the copy's place:\n" << file_text(log);
  DeleteFileA(stop.c_str());
  DeleteFileA(log.c_str());
  remove_tree(utf16_of(host));
}

}  // namespace
