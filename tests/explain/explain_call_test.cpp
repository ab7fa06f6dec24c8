// braxilon-explain --call on installs the tests make: each row writes the
// product's keys into a private key of its own and runs the tool with
// --hklm naming that key (and --preload where the row says), so the call
// only finds the row's install when the options reach the child that makes
// it. Each row checks what the call did (status bytes and return code, the
// captured box, or the crash with its code and place), the verdict and the
// exit code, in the text report and in the JSON one, and that nothing but
// the report reached the tool's output.
#include <gtest/gtest.h>
#include "explain/observe/call_program.h"
#include "support/failure_texts.h"
#include "support/harness.h"
#include "support/tool_run.h"

namespace {

struct reg_value {
  const char* key;  // below the product key
  const char* name;
  const char* data;  // a REG_SZ text; "{...}" folders expanded
};

struct crash_place {
  const char* folder;  // the stand-in's folder below tests/rt
  const char* entry;   // the export whose first instruction faults
};

struct call_row {
  const char* name;
  std::vector<reg_value> values;
  std::vector<std::string> args;  // more options; "{...}" folders expanded
  bool returned;                  // BRAXILON returned: status 4, return code 0
  std::string box;                // the captured box's text, "{path}" for box_path; empty: no box
  const char* box_path;
  crash_place crash;              // folder null: no crash
  int child_exit;                 // the child's exit code
  int exit_code;                  // the tool's
  const char* err = "";           // what the tool's error stream shows: the child's own output
};
void PrintTo(const call_row& r, std::ostream* os) { *os << r.name; }

constexpr char product[] = "Software\\Talverin\\Quillmere";
const char check[] = "qX_ld_dynlnk_lib_check";

// "{rt}" stands for the folder of the stand-ins, other "{...}" for one of them.
std::string expand(std::string s) {
  for (size_t at; (at = s.find("{rt}")) != std::string::npos;) s.replace(at, 4, build_path("tests/rt"));
  return expand_folders(s);
}

std::vector<reg_value> install(const char* bin) {
  return {{"5.1\\COBOL", "Version", "5.1"}, {"5.1\\COBOL\\5.1\\Install", "BIN", bin}};
}

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// Where the stand-in's export begins, as an offset in its image.
uint32_t export_rva(const std::string& file, const char* name) {
  const std::vector<uint8_t> bytes = read_file_bytes(file);
  const pe_file image(bytes);
  if (image.ok())
    for (const pe_export& e : image.exports())
      if (e.name == name) return e.rva;
  ADD_FAILURE() << file << " exports no " << name;
  return 0;
}

class ExplainCall : public testing::TestWithParam<call_row> {};

TEST_P(ExplainCall, ReportsWhatTheCallDid) {
  const call_row& r = GetParam();
  registry_sandbox sandbox;
  for (const reg_value& v : r.values)
    sandbox.set(std::string(product) + "\\" + v.key, v.name, REG_SZ, sz(expand(v.data)));
  std::vector<std::string> args = {"--call", "--dll", module_path(""), "--hklm", sandbox.root()};
  for (const std::string& a : r.args) args.push_back(expand(a));
  std::string box = r.box;
  const size_t at = box.find("{path}");
  if (at != std::string::npos) box.replace(at, 6, expand_folders(r.box_path));
  const std::string crash_file = r.crash.folder ? build_path("tests/rt/") + r.crash.folder + "\\ZUMRILS.DLL" : "";
  const uint32_t crash_rva = r.crash.folder ? export_rva(crash_file, r.crash.entry) : 0;

  const tool_run text = run_tool(args);
  EXPECT_EQ(text.code, r.exit_code) << text.out << text.err;
  EXPECT_EQ(lines_of(text.err), lines_of(r.err));
  const std::vector<std::string> lines = lines_of(text.out);
  EXPECT_EQ(line_starting(lines, "  block    before "), "  block    before 00 01 02 03 04 FF FF FF FF 09 0A 0B 0C 0D 0E 0F");
  if (r.returned) {
    EXPECT_EQ(line_starting(lines, "  block    after "), "  block    after  00 01 02 03 04 04 00 00 00 09 0A 0B 0C 0D 0E 0F")
        << text.out;
    EXPECT_EQ(line_starting(lines, "  status   "), "  status   bytes 04 00 00 00: status 4");
    EXPECT_EQ(line_starting(lines, "  return   "), "  return   code 0");
  } else {
    EXPECT_EQ(line_starting(lines, "  return   "), "  return   none: BRAXILON did not return") << text.out;
  }
  EXPECT_EQ(box_text(lines), box) << text.out;
  const std::string crash = line_starting(lines, "  crash    ");
  if (r.crash.folder) {
    const std::string head = "  crash    exception 0xC0000005 (access violation, writing address 0x00000010) at 0x";
    // The place in its library, and the export it lies in.
    const std::string tail = ", \"" + crash_file + "\"+" + hex(crash_rva) + " (" + r.crash.entry + "+0x0)";
    EXPECT_EQ(crash.substr(0, head.size()), head) << text.out;
    EXPECT_TRUE(crash.size() > tail.size() && crash.substr(crash.size() - tail.size()) == tail) << crash << "\n" << tail;
  } else {
    EXPECT_EQ(crash, "") << text.out;
  }
  char exit_line[64];
  snprintf(exit_line, sizeof exit_line, "  exit     code %d (0x%08X)", r.child_exit, static_cast<unsigned>(r.child_exit));
  EXPECT_EQ(line_starting(lines, "  exit     "), exit_line);
  EXPECT_EQ(line_starting(lines, "verdict  ").substr(0, 11), r.exit_code ? "verdict  FA" : "verdict  OK");
  // A failed call ends in what to do, a call that returned does not.
  EXPECT_EQ(line_starting(lines, "fix      ").empty(), r.returned) << text.out;
  EXPECT_EQ(lines.back().rfind(r.returned ? "verdict  " : "fix      ", 0), 0u) << text.out;
  // Only the report: every line is one of its own.
  for (const std::string& l : lines)
    EXPECT_TRUE(l.empty() || l.rfind("module   ", 0) == 0 || l.rfind("call     ", 0) == 0 || l.rfind("file     ", 0) == 0 ||
                l.rfind("verdict  ", 0) == 0 || l.rfind("fix      ", 0) == 0 || l.rfind("  ", 0) == 0)
        << l;

  // The JSON report says the same.
  args.push_back("--json");
  const tool_run json = run_tool(args);
  EXPECT_EQ(json.code, r.exit_code);
  EXPECT_EQ(lines_of(json.err), lines_of(r.err));
  const json_value doc = report_json(json);
  const json_value& call = doc["call"];
  EXPECT_EQ(call["returned"].flag, r.returned);
  EXPECT_EQ(call["status_bytes"].str(), r.returned ? "04 00 00 00" : "") << json.out;
  EXPECT_EQ(call["return_code"].is_null(), !r.returned);
  if (r.returned) {
    EXPECT_EQ(call["return_code"].num, 0);
  }
  EXPECT_EQ(call["box"]["text"].str(), box) << json.out;
  if (r.crash.folder) {
    EXPECT_EQ(call["crash"]["code"].num, 3221225477.0) << json.out;
    EXPECT_EQ(call["crash"]["module"].str(), crash_file);
    EXPECT_EQ(call["crash"]["offset"].num, crash_rva);
    EXPECT_EQ(call["crash"]["export"].str(), r.crash.entry);
    EXPECT_EQ(call["crash"]["export_offset"].num, 0);
  } else {
    EXPECT_TRUE(call["crash"].is_null()) << json.out;
  }
  EXPECT_EQ(call["child_exit_code"].num, r.child_exit);
  EXPECT_EQ(doc["exit_code"].num, r.exit_code);
  EXPECT_EQ(doc["fix_kind"].str(), r.returned ? "" : r.crash.folder ? "library_crashed" : "binding_failed") << json.out;
  EXPECT_EQ(doc["fix"].str(), line_starting(lines, "fix      ").substr(r.returned ? 0 : 9));
}

const call_row call_rows[] = {
    {"DemoInstall", install("{v51s}"), {}, true, "", "", {}, 0, 0},
    {"NothingInstalled", {}, {}, false, failure_text::none(check), "", {}, -1, 1},
    {"OldRuntimeInTheRegistry", install("{v40s}"), {}, false, failure_text::registry40(check), "", {}, -1, 1},
    // The install would do; the old library loaded first decides.
    {"OldRuntimeLoadedFirst", install("{v51s}"), {"--preload", "{v40s}\\ZUMRILS.DLL"}, false,
     failure_text::loaded40(check), "{v40s}\\ZUMRILS.DLL", {}, -1, 1},
    // The host's working directory, DLL directory and program folder reach the child.
    {"RelativeBinInTheHostsWorkingDirectory", install("v51s"), {"--host-cwd", "{rt}"}, true, "", "", {}, 0, 0},
    {"BareNameInTheDllDirectory", {}, {"--dll-directory", "{v51s}"}, true, "", "", {}, 0, 0},
    {"BareNameBesideTheHost", {}, {"--host-dir", "{v51s}"}, true, "", "", {}, 0, 0},
    // What the run-time library prints goes to the error stream: the output keeps the report alone.
    {"RuntimePrints", install("{prints_s}"), {}, true, "", "", {}, 0, 0, "stand-in prints_s: _qXginitdat_dll\n"},
    {"ActivationCrashes", install("{crash_s}"), {}, false, "", "", {"crash_s", "_qXgprogchain"},
     static_cast<int>(0xC0000005), 1},
};

INSTANTIATE_TEST_SUITE_P(Installs, ExplainCall, testing::ValuesIn(call_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Bad use: one line on the error stream, exit code 2, no report.
struct bad_call_row {
  const char* name;
  std::vector<std::string> args;
  const char* says;  // part of the line
};
void PrintTo(const bad_call_row& r, std::ostream* os) { *os << r.name; }

class ExplainCallBadUse : public testing::TestWithParam<bad_call_row> {};

TEST_P(ExplainCallBadUse, OneLineExitTwo) {
  const bad_call_row& r = GetParam();
  std::vector<std::string> args = {"--call", "--dll", module_path("")};
  for (const std::string& a : r.args) args.push_back(expand_folders(a));
  const tool_run run = run_tool(args);
  expect_bad_use(run, r.says);
}

const bad_call_row bad_call_rows[] = {
    // Refused by the child, as the report would refuse it.
    {"NoSuchKey", {"--hklm", "Software\\BraxilonTests\\no such key"}, "cannot open \"HKEY_CURRENT_USER\\Software\\BraxilonTests\\no such key\""},
    {"NoSuchPreload", {"--preload", "{v51s}\\NOSUCH.DLL"}, "cannot load"},
    {"WithAnEntry", {"--entry", check}, "--entry"},
    // The child's own option, given by hand: no record behind it.
    {"ChildFlagByHand", {"--call-child", "4"}, "--call-child is the tool's own: use --call"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExplainCallBadUse, testing::ValuesIn(bad_call_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// The help warns that --call runs the run-time library's own code.
TEST(ExplainCallHelp, SaysTheRunTimesCallsAreReal) {
  const tool_run run = run_tool({"--help"});
  EXPECT_EQ(run.code, 0);
  // The words, each run of blanks and line ends made one blank.
  std::string text;
  for (const char c : run.out)
    if (!isspace(static_cast<unsigned char>(c)))
      text += c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  EXPECT_NE(text.find("--call call BRAXILON once"), std::string::npos) << run.out;
  EXPECT_NE(text.find("the run-time library's own calls are made for real"), std::string::npos) << run.out;
}

// The tool's call is a host's without a call-site marker: the block's
// address is the one argument, the result comes back, and the bytes at the
// return address are not the marker's F7 C2.
uint8_t behind_the_call[6];
void* block_seen;
extern "C" __attribute__((noinline)) int32_t __cdecl look_behind_the_call(void* block) {
  memcpy(behind_the_call, __builtin_return_address(0), sizeof behind_the_call);
  block_seen = block;
  return 258;
}

TEST(ExplainCallProgram, CallsWithoutAMarker) {
  uint8_t block[16] = {};
  EXPECT_EQ(call_program(reinterpret_cast<const void*>(&look_behind_the_call), block), 258);
  EXPECT_EQ(block_seen, block);
  EXPECT_FALSE(behind_the_call[0] == 0xF7 && behind_the_call[1] == 0xC2)
      << std::hex << int{behind_the_call[0]} << " " << int{behind_the_call[1]};
  // addl $4, %esp: the caller takes its argument off the stack.
  EXPECT_EQ(behind_the_call[0], 0x83);
  EXPECT_EQ(behind_the_call[1], 0xC4);
  EXPECT_EQ(behind_the_call[2], 0x04);
}

}  // namespace
