// braxilon-explain on installs the tests make: each row writes the product's
// keys into a private key of its own, runs the tool as a child process with
// --hklm naming that key (and --preload or --entry where the row says), and
// checks the files the module asked the loader for, in order, where each
// entry was bound, the box text against the module's own, the verdict and
// the exit code, in the text report and in the JSON one.
#include <gtest/gtest.h>
#include "module/failure_texts.h"
#include "module/harness.h"
#include "module/tool_run.h"

namespace {

// The lines of the report's section that opens with heading, without their indent.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& heading) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < lines.size() && lines[i] != heading) ++i;
  for (++i; i < lines.size() && !lines[i].empty(); ++i) out.push_back(lines[i].substr(2));
  return out;
}

// Where each entry went: the word after "entry    <name>: ".
std::vector<std::string> entry_outcomes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : section(lines, "Entries, in the order bound:")) {
    if (l.rfind("entry    ", 0) != 0) continue;
    const std::string rest = l.substr(l.find(": ") + 2);
    std::string word = rest.substr(0, rest.find_first_of(",("));
    while (!word.empty() && word.back() == ' ') word.pop_back();
    out.push_back(word);
  }
  return out;
}

struct reg_value {
  const char* key;  // below the product key
  const char* name;
  std::string data;  // a REG_SZ text, after expand_folders()
};

struct explain_row {
  const char* name;
  const char* module;  // "" the module as built, else a folder below tests/modules
  std::vector<reg_value> values;
  std::vector<std::string> args;       // more options; "{...}" folders expanded
  std::vector<std::string> files;      // the "Files asked of the loader" lines, in order
  std::vector<std::string> registry;   // the registry lines, when the row checks them
  std::string selector;                // the selector line, when the row checks it
  std::vector<std::string> entries;    // where each entry went, in order
  std::string box;                     // the first box's text, "{path}" for box_path; empty: no box
  const char* box_path;
  int exit_code;
};
void PrintTo(const explain_row& r, std::ostream* os) { *os << r.name; }

constexpr char product[] = "Software\\Talverin\\Quillmere";

std::vector<reg_value> install(const std::string& bin, std::vector<reg_value> more = {}) {
  std::vector<reg_value> v = {{"5.1\\COBOL", "Version", "5.1"}, {"5.1\\COBOL\\5.1\\Install", "BIN", bin}};
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

std::vector<std::string> every(const char* outcome) { return std::vector<std::string>(11, outcome); }

class Explain : public testing::TestWithParam<explain_row> {};

TEST_P(Explain, ReportsWhatTheModuleDid) {
  const explain_row& r = GetParam();
  const std::string copy_dir = make_copy_folder();
  const auto expand = [&](const std::string& s) { return expand_folders(s, copy_dir); };
  registry_sandbox sandbox;
  for (const reg_value& v : r.values)
    sandbox.set(std::string(product) + (*v.key ? "\\" : "") + v.key, v.name, REG_SZ, sz(expand(v.data)));
  std::vector<std::string> args = {"--dll", module_path(r.module), "--hklm", sandbox.root()};
  for (const std::string& a : r.args) args.push_back(expand(a));

  const tool_run text = run_tool(args);
  EXPECT_EQ(text.code, r.exit_code) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> lines = lines_of(text.out);
  EXPECT_EQ(line_starting(lines, "file     "), "file     version " BRAXILON_FILE_VERSION) << text.out;
  std::vector<std::string> files;
  for (const std::string& f : r.files) files.push_back(expand(f));
  EXPECT_EQ(section(lines, "Files asked of the loader, in order:"), files) << text.out;
  if (!r.registry.empty()) {
    EXPECT_EQ(section(lines, "Registry (HKLM as the module sees it):"), r.registry) << text.out;
  }
  if (!r.selector.empty()) {
    EXPECT_EQ(line_starting(lines, "selector "), r.selector);
  }
  EXPECT_EQ(entry_outcomes(lines), r.entries) << text.out;
  std::string box = r.box;
  const size_t at = box.find("{path}");
  if (at != std::string::npos) box.replace(at, 6, expand(r.box_path));
  EXPECT_EQ(box_text(lines), box) << text.out;
  EXPECT_EQ(line_starting(lines, "verdict  ").substr(0, 11), r.exit_code ? "verdict  FA" : "verdict  OK");

  // The JSON report says the same.
  args.push_back("--json");
  const tool_run json = run_tool(args);
  EXPECT_EQ(json.code, r.exit_code);
  ASSERT_EQ(lines_of(json.out).size(), 1u) << json.out;
  EXPECT_EQ(json.out.front(), '{');
  EXPECT_EQ(json_strings(json.out, "file_version"), std::vector<std::string>{BRAXILON_FILE_VERSION});
  std::vector<std::string> outcomes;
  for (const std::string& f : files)
    if (f.find(": ") != std::string::npos) outcomes.push_back(f.substr(f.find(": ") + 2));
  EXPECT_EQ(json_strings(json.out, "line"), outcomes) << json.out;
  const std::vector<std::string> boxes = json_strings(json.out, "box\":{\"text");  // "box":{"text":"..."
  EXPECT_EQ(boxes.empty() ? std::string() : boxes[0], box) << json.out;
  EXPECT_EQ(json_strings(json.out, "bound"), r.entries);

  DeleteFileA((copy_dir + "\\ZUMRILS.DLL").c_str());
  DeleteFileA((copy_dir + "\\WEXOS.DLL").c_str());
  RemoveDirectoryA(copy_dir.c_str());
}

const char check[] = "qX_ld_dynlnk_lib_check";

std::vector<std::string> with(std::vector<std::string> v, size_t index, const char* outcome) {
  v[index] = outcome;
  return v;
}

const explain_row explain_rows[] = {
    {"NothingInstalled", "", {}, {"--entry", check, "--entry", "_qXginitdat_dll"},
     {"load     ZUMRILS: not found (error 126)", "load     ZUMRILM: not found (error 126)"},
     {"key      HKLM\\Software\\Talverin\\Quillmere: missing (error 2)"},
     "selector none: no library accepted; the default order: S first, then M",
     {"failure", "failure"}, failure_text::none(check), "", 1},
    {"SecondBinFolderHasIt", "", install("{none_a};{v51s}"), {},
     {"load     {none_a}\\ZUMRILS.DLL: not found (error 126)",
      "load     {v51s}\\ZUMRILS.DLL: found {v51s}\\ZUMRILS.DLL, version 5.1, accepted"},
     {}, "selector S: the default order: S first, then M", every("main library"), "", "", 0},
    {"UnstrippedModule", "unstripped", install("{none_a};{v51s}"), {},
     {"load     {none_a}\\ZUMRILS.DLL: not found (error 126)",
      "load     {v51s}\\ZUMRILS.DLL: found {v51s}\\ZUMRILS.DLL, version 5.1, accepted"},
     {}, "", every("main library"), "", "", 0},
    {"OnlyDefaultVersion", "",
     {{"", "DefaultVersion", "6.0"}, {"6.0\\COBOL", "Version", "5.1"}, {"6.0\\COBOL\\5.1\\Install", "BIN", "{v51s}"}},
     {},
     {"load     {v51s}\\ZUMRILS.DLL: found {v51s}\\ZUMRILS.DLL, version 5.1, accepted"},
     {"key      HKLM\\Software\\Talverin\\Quillmere: opened",
      "key      HKLM\\Software\\Talverin\\Quillmere\\5.1: missing (error 2)",
      "value    HKLM\\Software\\Talverin\\Quillmere \"DefaultVersion\": REG_SZ, 4 bytes, \"6.0\"",
      "key      HKLM\\Software\\Talverin\\Quillmere\\6.0: opened",
      "key      HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL: opened",
      "value    HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL \"Selector\": missing (error 2)",
      "value    HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL \"Version\": REG_SZ, 4 bytes, \"5.1\"",
      "key      HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\\5.1: opened",
      "key      HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\\5.1\\Install: opened",
      "value    HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\\5.1\\Install \"BIN\": REG_SZ, " +
          std::to_string(build_path("tests/rt/v51s").size() + 1) + " bytes, \"" + build_path("tests/rt/v51s") + "\"",
      "closed   5 of the 5 keys opened"},
     "", every("main library"), "", "", 0},
    // The refused library ends the S pass: the S library of the second folder is never asked for.
    {"Refused40InTheFirstFolder", "", install("{v40s};{v51s}"), {"--entry", check},
     {"load     {v40s}\\ZUMRILS.DLL: found {v40s}\\ZUMRILS.DLL, version 4.0, refused because version 4.0 does not "
      "meet at least version 5.1",
      "load     {v40s}\\ZUMRILM.DLL: not found (error 126)", "load     {v51s}\\ZUMRILM.DLL: not found (error 126)",
      "load     ZUMRILM: not found (error 126)"},
     {}, "", {"failure"}, failure_text::registry40(check), "", 1},
    {"AlreadyLoaded40", "", install("{v51s}"), {"--preload", "{v40s}\\ZUMRILS.DLL", "--entry", check}, {"(none)"},
     {"(not read)"}, "selector none: no library accepted; the library already loaded in the process (looked for M, then S)",
     {"failure"}, failure_text::loaded40(check), "{v40s}\\ZUMRILS.DLL", 1},
    {"EntryFromTheObjectSupportLibrary", "", install("{copy}"), {},
     {"load     {copy}\\ZUMRILS.DLL: found {copy}\\ZUMRILS.DLL, version 5.1, accepted",
      "loaded?  WEXOS: not loaded (for qX_ld_load_ldnames_unlock)",
      "load     {copy}\\WEXOS.DLL: found {copy}\\WEXOS.DLL, object-support library (no version check) (for "
      "qX_ld_load_ldnames_unlock)"},
     {}, "", with(with(every("main library"), 7, "object-support library"), 9, "failure"),
     failure_text::missing51("qX_ld_dynlnk_lib_init"), "{copy}\\ZUMRILS.DLL", 1},
    {"SelectorLowerCaseM", "", install("{v51m}", {{"5.1\\COBOL", "Selector", "m"}}), {"--entry", check},
     {"load     {v51m}\\ZUMRILm.DLL: found {v51m}\\ZUMRILm.DLL, version 5.1, accepted"}, {},
     "selector m: the \"Selector\" value of HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL", {"main library"}, "", "",
     0},
    {"SelectorOfTheModuleWins", "sel05", install("{v51m}", {{"5.1\\COBOL", "Selector", "S"}}), {"--entry", check},
     {"load     {v51m}\\ZUMRILM.DLL: found {v51m}\\ZUMRILM.DLL, version 5.1, accepted"}, {},
     "selector M: the module's setting: the M variant", {"main library"}, "", "", 0},
};

INSTANTIATE_TEST_SUITE_P(Installs, Explain, testing::ValuesIn(explain_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Bad input: one line on the error stream, exit code 2, nothing written.
struct bad_row {
  const char* name;
  const char* file;  // "text", "standin", "wide", "none": what --dll names
  std::vector<std::string> args;
  const char* says;  // part of the line
};
void PrintTo(const bad_row& r, std::ostream* os) { *os << r.name; }

class ExplainBadInput : public testing::TestWithParam<bad_row> {};

TEST_P(ExplainBadInput, OneLineExitTwo) {
  const bad_row& r = GetParam();
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string made = std::string(temp) + "braxilon-explain-bad-" + std::to_string(GetCurrentProcessId()) + ".dll";
  std::string dll = made;
  const std::string kind = r.file;
  if (kind == "text") {
    FILE* f = fopen(made.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("MZ this is not a DLL\n", f);
    fclose(f);
  } else if (kind == "standin") {
    dll = build_path("tests/rt/v51s") + "\\ZUMRILS.DLL";
  } else if (kind == "wide") {
    // The module with the headers of a 64-bit image.
    std::vector<uint8_t> bytes = read_file_bytes(module_path(""));
    ASSERT_GT(bytes.size(), 0x200u);
    uint32_t nt;
    memcpy(&nt, &bytes[0x3C], 4);
    const uint16_t machine = IMAGE_FILE_MACHINE_AMD64, magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    memcpy(&bytes[nt + 4], &machine, 2);
    memcpy(&bytes[nt + 24], &magic, 2);
    FILE* f = fopen(made.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  } else if (kind == "module") {
    dll = module_path("");
  } else {
    dll = made + ".missing";
  }
  registry_sandbox sandbox;
  std::vector<std::string> args = {"--dll", dll, "--hklm", sandbox.root()};
  args.insert(args.end(), r.args.begin(), r.args.end());
  const tool_run run = run_tool(args);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
  // Nothing was written below the key HKLM would have been mapped onto.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, sandbox.root().c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD subkeys = 1, values = 1;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
  DeleteFileA(made.c_str());
}

const bad_row bad_rows[] = {
    {"NotADll", "text", {}, "not a DLL"},
    {"NotThisModule", "standin", {}, "not this module (it exports no _qXdllinfo)"},
    {"SixtyFourBitImage", "wide", {}, "a 64-bit image"},
    {"NoSuchFile", "none", {}, "cannot be read"},
    {"NoSuchEntry", "module", {"--entry", "qX_no_such_entry"}, "no stub for the entry qX_no_such_entry"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExplainBadInput, testing::ValuesIn(bad_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
