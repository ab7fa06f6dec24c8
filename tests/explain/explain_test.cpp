// braxilon-explain on installs the tests make: each row writes the product's
// keys into a private key of its own, runs the tool as a child process with
// --hklm naming that key (and --preload or --entry where the row says), and
// checks the files the module asked the loader for, in order, where each
// entry was bound, the box text against the module's own, the plain words
// the report gives, its verdict, what to fix and the exit code, in the text
// report and in the JSON one.
#include <gtest/gtest.h>
#include <algorithm>
#include "support/failure_texts.h"
#include "support/harness.h"
#include "support/tool_run.h"
#include "support/process.h"

namespace {

// The lines of the report's section that opens with heading, without their indent.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& heading) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < lines.size() && lines[i] != heading) ++i;
  for (++i; i < lines.size() && !lines[i].empty(); ++i) out.push_back(lines[i].substr(2));
  return out;
}

// A section's own lines, without the indented lines that explain them.
std::vector<std::string> top_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("  ", 0) != 0) out.push_back(l);
  return out;
}

// Where each entry went: the words after "entry    <name>: ".
std::vector<std::string> entry_outcomes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : section(lines, "Entries, in the order bound:")) {
    if (l.rfind("entry    ", 0) != 0) continue;
    const std::string rest = l.substr(l.find(": ") + 2);
    std::string word = rest.substr(0, rest.find_first_of(",(;:"));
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

// A file the row puts into its own folder "{made}": the text of a file
// that is no image ("text"), the module with a 64-bit image's headers
// ("wide"), or a stand-in ("rt:<variant>\\<FILE>.DLL").
struct made_file {
  const char* name;
  const char* from;
};

struct explain_row {
  const char* name;
  const char* module;  // "" the module as built, else a folder below tests/modules
  std::vector<reg_value> values;
  std::vector<std::string> args;       // more options; "{...}" folders expanded
  std::vector<std::string> files;      // the "Files asked of the loader" lines, in order
  std::vector<std::string> registry;   // the registry section with its explaining lines, when the row checks it
  std::string selector;                // the selector line, when the row checks it
  std::vector<std::string> entries;    // where each entry went, in order
  std::string box;                     // the first box's text, "{path}" for box_path; empty: no box
  const char* box_path;
  std::vector<std::string> words;      // lines the report must hold, whole: the plain words of the row
  std::string fix;                     // the fix line's text ("" when the row does not check it)
  int exit_code;
  std::vector<made_file> made = {};
};
void PrintTo(const explain_row& r, std::ostream* os) { *os << r.name; }

constexpr char product[] = "Software\\Talverin\\Quillmere";

std::vector<reg_value> install(const std::string& bin, std::vector<reg_value> more = {}) {
  std::vector<reg_value> v = {{"5.1\\COBOL", "Version", "5.1"}, {"5.1\\COBOL\\5.1\\Install", "BIN", bin}};
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

std::vector<std::string> every(const char* outcome) { return std::vector<std::string>(11, outcome); }

std::string temp_folder(const char* what) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  return std::string(temp) + "braxilon-" + what + "-" + std::to_string(GetCurrentProcessId());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The module's bytes with the headers of a 64-bit image.
std::vector<uint8_t> wide_module() {
  std::vector<uint8_t> bytes = read_file_bytes(module_path(""));
  uint32_t nt = 0;
  if (bytes.size() > 0x200) memcpy(&nt, &bytes[0x3C], 4);
  if (nt + 26 > bytes.size()) return bytes;
  const uint16_t machine = IMAGE_FILE_MACHINE_AMD64, magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  memcpy(&bytes[nt + 4], &machine, 2);
  memcpy(&bytes[nt + 24], &magic, 2);
  return bytes;
}

void make_files(const std::string& dir, const std::vector<made_file>& files) {
  CreateDirectoryA(dir.c_str(), nullptr);
  for (const made_file& f : files) {
    const std::string from = f.from, to = dir + "\\" + f.name;
    if (from == "text") {
      const std::string text = "MZ this is not a DLL\n";
      write_bytes(to, std::vector<uint8_t>(text.begin(), text.end()));
    } else if (from == "wide") {
      write_bytes(to, wide_module());
    } else {
      EXPECT_TRUE(CopyFileA((build_path("tests/rt") + "\\" + from.substr(3)).c_str(), to.c_str(), FALSE)) << from;
    }
  }
}

void remove_files(const std::string& dir, const std::vector<made_file>& files) {
  for (const made_file& f : files) DeleteFileA((dir + "\\" + f.name).c_str());
  RemoveDirectoryA(dir.c_str());
}

class Explain : public testing::TestWithParam<explain_row> {};

TEST_P(Explain, ReportsWhatTheModuleDid) {
  const explain_row& r = GetParam();
  const std::string copy_dir = make_copy_folder();
  const std::string made_dir = temp_folder("made");
  make_files(made_dir, r.made);
  const auto expand = [&](std::string s) {
    for (size_t at; (at = s.find("{made}")) != std::string::npos;) s.replace(at, 6, made_dir);
    return expand_folders(s, copy_dir);
  };
  registry_sandbox sandbox;
  for (const reg_value& v : r.values)
    sandbox.set(std::string(product) + (*v.key ? "\\" : "") + v.key, v.name, REG_SZ, sz(expand(v.data)));
  std::vector<std::string> args = {"--dll", module_path(r.module), "--hklm", sandbox.root()};
  for (const std::string& a : r.args) args.push_back(expand(a));

  const tool_run text = run_tool(args);
  EXPECT_EQ(text.code, r.exit_code) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> lines = lines_of(text.out);
  std::vector<std::string> files;
  for (const std::string& f : r.files) files.push_back(expand(f));
  EXPECT_EQ(top_lines(section(lines, "Files asked of the loader, in order:")), files) << text.out;
  if (!r.registry.empty()) {
    std::vector<std::string> registry;
    for (const std::string& l : r.registry) registry.push_back(expand(l));
    EXPECT_EQ(section(lines, "Registry (HKLM as the module sees it):"), registry) << text.out;
  }
  if (!r.selector.empty()) {
    EXPECT_EQ(line_starting(lines, "selector "), expand(r.selector));
  }
  EXPECT_EQ(entry_outcomes(lines), r.entries) << text.out;
  std::string box = r.box;
  const size_t at = box.find("{path}");
  if (at != std::string::npos) box.replace(at, 6, expand(r.box_path));
  EXPECT_EQ(box_text(lines), box) << text.out;
  for (const std::string& w : r.words)
    EXPECT_NE(std::find(lines.begin(), lines.end(), expand(w)), lines.end()) << expand(w) << "\n" << text.out;
  EXPECT_EQ(line_starting(lines, "verdict  ").substr(0, 11), r.exit_code ? "verdict  FA" : "verdict  OK");
  if (!r.fix.empty()) {
    EXPECT_EQ(line_starting(lines, "fix      "), "fix      " + expand(r.fix)) << text.out;
  }
  // A failing report says what to fix; a passing one what could still differ.
  EXPECT_NE(line_starting(lines, r.exit_code ? "fix      " : "still    "), "") << text.out;

  // The JSON report says the same.
  args.push_back("--json");
  const tool_run json = run_tool(args);
  EXPECT_EQ(json.code, r.exit_code);
  const json_value doc = report_json(json);
  std::vector<std::string> outcomes;
  for (const std::string& f : files)
    if (f.find(": ") != std::string::npos) outcomes.push_back(f.substr(f.find(": ") + 2));
  EXPECT_EQ(strings_of(doc["candidates"], "line"), outcomes) << json.out;
  EXPECT_EQ(first_box(doc["entries"]), box) << json.out;
  EXPECT_EQ(strings_of(doc["entries"], "bound"), r.entries);
  if (!r.fix.empty()) {
    EXPECT_EQ(doc["fix"].str(), expand(r.fix));
  }

  // The first box predicted is the box a real first call shows in the same
  // set-up (not for --entry, which binds out of the program's order).
  if (std::find(r.args.begin(), r.args.end(), "--entry") == r.args.end()) {
    args.push_back("--call");
    const tool_run call = run_tool(args);
    EXPECT_EQ(report_json(call)["call"]["box"]["text"].str(), box) << call.out << call.err;
  }

  DeleteFileA((copy_dir + "\\ZUMRILS.DLL").c_str());
  DeleteFileA((copy_dir + "\\WEXOS.DLL").c_str());
  RemoveDirectoryA(copy_dir.c_str());
  remove_files(made_dir, r.made);
}

const char check[] = "qX_ld_dynlnk_lib_check";
const char nowhere[] = ": not found (error 126): in none of the folders searched";

std::vector<std::string> with(std::vector<std::string> v, size_t index, const char* outcome) {
  v[index] = outcome;
  return v;
}

// Lines of the report, without their two-blank indent, as a row expects them.
const char accepted51s[] = "load     \"{v51s}\\ZUMRILS.DLL\": found \"{v51s}\\ZUMRILS.DLL\", version 5.1, accepted";
const char requires40[] = "refused: version 4.0 does not meet at least version 5.1";
const char replace40[] =
    "replace \"{v40s}\\ZUMRILS.DLL\" (version 4.0) by ZUMRILS.DLL or ZUMRILM.DLL of at least version 5.1, or put such "
    "a library where it is found first";
const char cobol[] = "HKLM\\Software\\Talverin\\Quillmere\\5.1\\COBOL";

const explain_row explain_rows[] = {
    {"NothingInstalled", "", {}, {"--entry", check, "--entry", "_qXginitdat_dll"},
     {std::string("load     \"ZUMRILS\"") + nowhere, std::string("load     \"ZUMRILM\"") + nowhere},
     {"key      \"HKLM\\Software\\Talverin\\Quillmere\": missing (error 2)"},
     "selector none: no library accepted; nothing narrowed the search: the S, then the M variant",
     {"failure", "failure"}, failure_text::none(check), "", {},
     "install the Quillmere run-time (ZUMRILS.DLL or ZUMRILM.DLL, at least version 5.1), or put the library in one of "
     "the folders the loader searches",
     1},
    // The box of a program's first call names its first entry; the entries after it end without a box.
    {"FirstBoxIsTheProgramsFirst", "", {}, {},
     {std::string("load     \"ZUMRILS\"") + nowhere, std::string("load     \"ZUMRILM\"") + nowhere}, {}, "",
     every("failure"), failure_text::none(check), "",
     {"  entry    qX_ld_dynlnk_lib_init: failure (the run-time library was looked for again, as above); ends the "
      "process at once, without a box"},
     "", 1},
    {"SecondBinFolderHasIt", "", install("{none_a};{v51s}"), {},
     {"load     \"{none_a}\\ZUMRILS.DLL\": not found (error 126): the folder \"{none_a}\" does not exist", accepted51s},
     {}, "selector S: the S variant was tried first", every("main library"), "", "",
     {"           entry 1 \"{none_a}\": tried", "           entry 2 \"{v51s}\": tried"}, "", 0},
    {"UnstrippedModule", "unstripped", install("{none_a};{v51s}"), {},
     {"load     \"{none_a}\\ZUMRILS.DLL\": not found (error 126): the folder \"{none_a}\" does not exist", accepted51s},
     {}, "", every("main library"), "", "", {}, "", 0},
    {"OnlyDefaultVersion", "",
     {{"", "DefaultVersion", "6.0"}, {"6.0\\COBOL", "Version", "5.1"}, {"6.0\\COBOL\\5.1\\Install", "BIN", "{v51s}"}},
     {},
     {accepted51s},
     {"key      \"HKLM\\Software\\Talverin\\Quillmere\": opened",
      "key      \"HKLM\\Software\\Talverin\\Quillmere\\5.1\": missing (error 2)",
      "value    \"HKLM\\Software\\Talverin\\Quillmere\" \"DefaultVersion\": REG_SZ, 4 bytes, \"6.0\"",
      "         the version key the module asks for is missing: it uses the default installed version \"6.0\"",
      "key      \"HKLM\\Software\\Talverin\\Quillmere\\6.0\": opened",
      "key      \"HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\": opened",
      "value    \"HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\" \"Selector\": missing (error 2)",
      "value    \"HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\" \"Version\": REG_SZ, 4 bytes, \"5.1\"",
      "key      \"HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\\5.1\": opened",
      "key      \"HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\\5.1\\Install\": opened",
      "value    \"HKLM\\Software\\Talverin\\Quillmere\\6.0\\COBOL\\5.1\\Install\" \"BIN\": REG_SZ, " +
          std::to_string(build_path("tests/rt/v51s").size() + 1) + " bytes, \"" + build_path("tests/rt/v51s") + "\"",
      "         entry 1 \"{v51s}\": tried",
      "closed   5 of the 5 keys opened"},
     "", every("main library"), "", "", {}, "", 0},
    // The refused library ends the S pass: the S library of the second folder is never asked for.
    {"Refused40InTheFirstFolder", "", install("{v40s};{v51s}"), {"--entry", check},
     {std::string("load     \"{v40s}\\ZUMRILS.DLL\": found \"{v40s}\\ZUMRILS.DLL\", version 4.0, ") + requires40,
      "load     \"{v40s}\\ZUMRILM.DLL\": not found (error 126): the folder \"{v40s}\" has no \"ZUMRILM.DLL\"",
      "load     \"{v51s}\\ZUMRILM.DLL\": not found (error 126): the folder \"{v51s}\" has no \"ZUMRILM.DLL\"",
      std::string("load     \"ZUMRILM\"") + nowhere},
     {}, "", {"failure"}, failure_text::registry40(check), "", {}, replace40, 1},
    // No version record after a library that declared 4.0: the 4.0 carries over, as the box says.
    {"NoRecordAfterA40", "", install("{v40s};{noid_m}"), {"--entry", check},
     {std::string("load     \"{v40s}\\ZUMRILS.DLL\": found \"{v40s}\\ZUMRILS.DLL\", version 4.0, ") + requires40,
      "load     \"{v40s}\\ZUMRILM.DLL\": not found (error 126): the folder \"{v40s}\" has no \"ZUMRILM.DLL\"",
      std::string("load     \"{noid_m}\\ZUMRILM.DLL\": found \"{noid_m}\\ZUMRILM.DLL\", no version record: counts as "
                  "version 4.0, the version of the record last read (\"{v40s}\\ZUMRILS.DLL\"), which carries over, ") +
          requires40},
     {}, "", {"failure"}, failure_text::registry40(check), "", {}, replace40, 1},
    // The same under the rule "at most": the reason is the rule's own.
    {"NoRecordAfterA60AtMost", "rule08", install("{v60s};{noid_m}"), {"--entry", check},
     {"load     \"{v60s}\\ZUMRILS.DLL\": found \"{v60s}\\ZUMRILS.DLL\", version 6.0, refused: version 6.0 does not "
      "meet at most version 5.1",
      "load     \"{v60s}\\ZUMRILM.DLL\": not found (error 126): the folder \"{v60s}\" has no \"ZUMRILM.DLL\"",
      "load     \"{noid_m}\\ZUMRILM.DLL\": found \"{noid_m}\\ZUMRILM.DLL\", no version record: counts as version 6.0, "
      "the version of the record last read (\"{v60s}\\ZUMRILS.DLL\"), which carries over, refused: version 6.0 does "
      "not meet at most version 5.1"},
     {}, "", {"failure"},
     std::string(failure_text::head) + check +
         "\n\nAn attempt was made to bind to a run-time library for Quillmere version 5.1 (using the defined binding "
         "version) but that library is version 6.0 and does not meet the necessary dynamic binding requirements\n\n"
         "The dynamic binding for this EXE/DLL requires at most version 5.1 of the Quillmere run-time library "
         "ZUMRILS.DLL or ZUMRILM.DLL\n",
     "", {}, "", 1},
    // A copy of the module whose rule takes older versions too: the report goes by the module's own rule.
    {"RuleAtLeastAndAtMostTakes50", "rule0c", install("{v50s}"), {"--entry", check},
     {"load     \"{v50s}\\ZUMRILS.DLL\": found \"{v50s}\\ZUMRILS.DLL\", version 5.0, accepted"}, {}, "",
     {"main library"}, "", "",
     {"requires at least version 5.1 of the Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL (selector flags "
      "0x00, version rule 0x0C, module flags 0x0)",
      "accepts  version 5.1, newer and older, either variant"},
     "", 0},
    {"AlreadyLoaded40", "", install("{v51s}"), {"--preload", "{v40s}\\ZUMRILS.DLL", "--entry", check}, {"(none)"},
     {"(not read)"},
     "selector none: no library accepted; the library already loaded in the process (looked for \"ZUMRILM\", "
     "\"ZUMRILS\", in that order)",
     {"failure"}, failure_text::loaded40(check), "{v40s}\\ZUMRILS.DLL",
     {std::string("  loaded?  \"ZUMRILS\": yes, \"{v40s}\\ZUMRILS.DLL\", version 4.0, ") + requires40},
     "the process already holds \"{v40s}\\ZUMRILS.DLL\" (version 4.0), which the module refuses and never replaces: "
     "have the host load ZUMRILS.DLL or ZUMRILM.DLL of at least version 5.1 instead, or no run-time library at all",
     1},
    {"EntryFromTheObjectSupportLibrary", "", install("{copy}"), {},
     {"load     \"{copy}\\ZUMRILS.DLL\": found \"{copy}\\ZUMRILS.DLL\", version 5.1, accepted",
      "loaded?  \"WEXOS\": not loaded (for qX_ld_dynlnk_lib_init)",
      "load     \"{copy}\\WEXOS.DLL\": found \"{copy}\\WEXOS.DLL\", object-support library (no version check) (for "
      "qX_ld_dynlnk_lib_init)"},
     {}, "", with(with(every("main library"), 1, "failure"), 4, "object-support library"),
     failure_text::missing51("qX_ld_dynlnk_lib_init"), "{copy}\\ZUMRILS.DLL",
     {"  entry    qX_ld_dynlnk_lib_init: failure (not in \"{copy}\\ZUMRILS.DLL\" (version 5.1) (error 127: it has no "
      "such entry), \"{copy}\\WEXOS.DLL\" (error 127: it has no such entry))"},
     "\"{copy}\\ZUMRILS.DLL\" (version 5.1) lacks the entry qX_ld_dynlnk_lib_init, which the module binds: replace it by a "
     "complete 32-bit ZUMRILS.DLL of version 5.1 that exports it, or replace the object-support library "
     "\"{copy}\\WEXOS.DLL\" by one that has it",
     1},
    // An object-support library whose start-up unloads the main one: every later entry is dropped.
    {"MainLibraryUnloadedUnderTheModule", "", install("{made}"), {},
     {"load     \"{made}\\ZUMRILS.DLL\": found \"{made}\\ZUMRILS.DLL\", version 5.1, accepted",
      "loaded?  \"WEXOS\": not loaded (for qX_ld_dynlnk_lib_init)",
      "load     \"{made}\\WEXOS.DLL\": found \"{made}\\WEXOS.DLL\", object-support library (no version check) (for "
      "qX_ld_dynlnk_lib_init)"},
     {}, "",
     {"main library", "object-support library", "null entry", "null entry", "null entry", "null entry", "null entry",
      "null entry", "null entry", "null entry", "null entry"},
     "", "",
     {"verdict  FAILS: of 11 entries, 0 would end the process in the binding failure report and 9 would be dropped "
      "(null entry)"},
     "the entry qX_ld_load_ldnames_lock is dropped because the look-up failed with error 126 and the library has no "
     "_qXfindp either: the main run-time library was unloaded after the module accepted it; find what in the process "
     "frees it (the host, or a library's start-up code)",
     1, {{"ZUMRILS.DLL", "rt:missing_s\\ZUMRILS.DLL"}, {"WEXOS.DLL", "rt:wexos_unloads\\WEXOS.DLL"}}},
    {"SelectorLowerCaseM", "", install("{v51m}", {{"5.1\\COBOL", "Selector", "m"}}), {"--entry", check},
     {"load     \"{v51m}\\ZUMRILm.DLL\": found \"{v51m}\\ZUMRILm.DLL\", version 5.1, accepted"}, {},
     std::string("selector m: the \"Selector\" value \"m\" of \"") + cobol + "\" chose the m variant", {"main library"},
     "", "", {}, "", 0},
    // The Selector narrows the search to M, and only an S library is there.
    {"SelectorMWithOnlyAnSLibrary", "", install("{v51s}", {{"5.1\\COBOL", "Selector", "M"}}), {"--entry", check},
     {"load     \"{v51s}\\ZUMRILM.DLL\": not found (error 126): the folder \"{v51s}\" has no \"ZUMRILM.DLL\"",
      std::string("load     \"ZUMRILM\"") + nowhere},
     {}, std::string("selector none: no library accepted; the \"Selector\" value \"M\" of \"") + cobol +
             "\" chose the M variant; the other variant's library is present, not tried: \"{v51s}\\ZUMRILS.DLL\"",
     {"failure"}, failure_text::registry_not_found(check), "", {},
     std::string("only the other variant's library \"{v51s}\\ZUMRILS.DLL\" is present: install the M variant, or change "
                 "the \"Selector\" value of \"") +
         cobol + "\" from \"M\" to \"S\"",
     1},
    {"SelectorOfTheModuleWins", "sel05", install("{v51m}", {{"5.1\\COBOL", "Selector", "S"}}), {"--entry", check},
     {"load     \"{v51m}\\ZUMRILM.DLL\": found \"{v51m}\\ZUMRILM.DLL\", version 5.1, accepted"}, {},
     "selector M: the module's selector flags 0x05 chose the M variant", {"main library"}, "", "", {}, "", 0},
    // A BIN value with an entry the module skips and a blank one, each shown as the module splits it.
    {"BinWithPercentAndBlankEntries", "", install("%PATH%; ;   {v51s}"), {"--entry", check},
     {std::string("load     \"ZUMRILS.DLL\"") + ": not found (error 126): in none of the folders searched",
      accepted51s},
     {}, "", {"main library"}, "", "",
     {"           entry 1 \"%PATH%\": not tried: it begins with '%'",
      "           entry 2 \"\": blank: the file name alone, through the loader's search",
      "           entry 3 \"{v51s}\": tried"},
     "", 0},
    // Files that are there but are no library for this process: error 193 in words.
    {"SixtyFourBitRuntime", "", install("{made}"), {"--entry", check},
     {"load     \"{made}\\ZUMRILS.DLL\": not loadable (error 193): the file \"{made}\\ZUMRILS.DLL\" is there, but it "
      "is a 64-bit image, which a 32-bit program cannot load",
      "load     \"ZUMRILS\": not found (error 126): in none of the folders searched",
      "load     \"{made}\\ZUMRILM.DLL\": not loadable (error 193): the file \"{made}\\ZUMRILM.DLL\" is there, but it "
      "is not a Windows library (no PE image)",
      std::string("load     \"ZUMRILM\"") + nowhere},
     {}, "", {"failure"}, failure_text::registry_not_found(check), "", {},
     "\"{made}\\ZUMRILS.DLL\" is a 64-bit image, which a 32-bit program cannot load: put a 32-bit ZUMRILS.DLL of at "
     "least version 5.1 in its place",
     1,
     {{"ZUMRILS.DLL", "wide"}, {"ZUMRILM.DLL", "text"}}},
    // "Version" emptied (a second install of COBOL): the module looks for "Install" right below "COBOL".
    {"EmptyVersion", "", {{"5.1\\COBOL", "Version", ""}, {"5.1\\COBOL\\5.1\\Install", "BIN", "{v51s}"}},
     {"--entry", check},
     {std::string("load     \"ZUMRILS\"") + nowhere, std::string("load     \"ZUMRILM\"") + nowhere}, {}, "",
     {"failure"}, failure_text::none(check), "",
     {"           an empty \"Version\": the module opens \"COBOL\" itself once more as the run-time version key, so "
      "\"Install\" is looked for right below it (a second install of COBOL may have emptied the value)",
      std::string("  key      \"") + cobol + "\\Install\": missing (error 2)"},
     "", 1},
};

INSTANTIATE_TEST_SUITE_P(Installs, Explain, testing::ValuesIn(explain_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// The report's parts come in one order, failing or not: head, libraries
// already loaded, registry, files, selector, library, entries, verdict and
// the line after it.
TEST(ExplainReport, SectionsInOrder) {
  const std::vector<std::string> failing = {"module   ", "requires ", "accepts  ", "program  ", "search   ", "bind     ",
                                            "Libraries already loaded in the process:",
                                            "Registry (HKLM as the module sees it):",
                                            "Files asked of the loader, in order:", "selector ", "library  ",
                                            "Entries, in the order bound:", "verdict  FAILS", "fix      "};
  std::vector<std::string> passing = failing;
  passing[passing.size() - 2] = "verdict  OK";
  passing.back() = "still    ";
  for (const bool ok : {false, true}) {
    registry_sandbox sandbox;
    if (ok) {
      sandbox.set(std::string(product) + "\\5.1\\COBOL", "Version", REG_SZ, sz("5.1"));
      sandbox.set(std::string(product) + "\\5.1\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz(build_path("tests/rt/v51s")));
    }
    const tool_run run = run_tool({"--dll", module_path(""), "--hklm", sandbox.root()});
    EXPECT_EQ(run.code, ok ? 0 : 1);
    const std::vector<std::string> lines = lines_of(run.out);
    size_t at = 0;
    for (const std::string& part : ok ? passing : failing) {
      while (at < lines.size() && lines[at].rfind(part, 0) != 0) ++at;
      EXPECT_LT(at, lines.size()) << "\"" << part << "\" missing or out of order\n" << run.out;
    }
  }
}

// The requirements line, and what they accept, for module copies built with
// other binding requirements.
struct requirements_row {
  const char* module;
  const char* requires_line;
  const char* accepts_line;
};

TEST(ExplainReport, RequirementsOfEachModule) {
  const char any[] = "any version of the Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL";
  const char least[] = "at least version 5.1 of the Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL";
  const requirements_row rows[] = {
      {"", least, "version 5.1 and newer, either variant"},
      {"sel04", "at least version 5.1 of the Quillmere run-time library ZUMRILS.DLL",
       "version 5.1 and newer, the S variant only"},
      {"sel05", "at least version 5.1 of the Quillmere run-time library ZUMRILM.DLL",
       "version 5.1 and newer, the M variant only"},
      {"sel01", least, "version 5.1 and newer, either variant"},
      {"rule08", "at most version 5.1 of the Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL",
       "version 5.1 and older, either variant"},
      {"rule02", "version 5.1 of the Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL", "version 5.1 only, either variant"},
      {"rule0c", least, "version 5.1, newer and older, either variant"},
      {"rule00", any, "any version (the version record is not read), either variant"},
      {"req52", "at least version 5.2 of the Quillmere run-time library ZUMRILS.DLL or ZUMRILM.DLL",
       "version 5.2 and newer, either variant"},
  };
  for (const requirements_row& row : rows) {
    registry_sandbox sandbox;
    const tool_run run = run_tool({"--dll", module_path(row.module), "--hklm", sandbox.root(), "--entry", check});
    const std::vector<std::string> lines = lines_of(run.out);
    const std::string requires_line = line_starting(lines, "requires ");
    EXPECT_EQ(requires_line.substr(0, requires_line.find(" (selector flags")), std::string("requires ") + row.requires_line)
        << row.module;
    EXPECT_EQ(line_starting(lines, "accepts  "), std::string("accepts  ") + row.accepts_line) << row.module;
  }
}

// A value with a line feed cannot forge a line of the report: it is shown
// escaped, and the one verdict is the module's.
TEST(ExplainReport, NoValueForgesALine) {
  registry_sandbox sandbox;
  const std::string forged = "C:\\nowhere\nverdict  OK: all 11 entries bind\n\"";
  sandbox.set(std::string(product) + "\\5.1\\COBOL", "Version", REG_SZ, sz("5.1"));
  sandbox.set(std::string(product) + "\\5.1\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz(forged));
  const tool_run run = run_tool({"--dll", module_path(""), "--hklm", sandbox.root(), "--entry", check});
  EXPECT_EQ(run.code, 1);
  int verdicts = 0;
  for (const std::string& l : lines_of(run.out)) {
    if (l.rfind("verdict", 0) == 0) {
      ++verdicts;
      EXPECT_EQ(l.substr(0, 14), "verdict  FAILS") << l;
    }
    for (char c : l) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << l;
  }
  EXPECT_EQ(verdicts, 1) << run.out;
  // The tokenizer drops the quote mark; the registry line shows it.
  EXPECT_NE(run.out.find("\"C:\\nowhere\\x0Averdict  OK: all 11 entries bind\\x0A\\ZUMRILS.DLL\""), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("(text \"C:\\nowhere\\x0Averdict  OK: all 11 entries bind\\x0A\\x22\")"),
            std::string::npos)
      << run.out;
}

// JSON is UTF-8: a folder name in the ANSI code page (1252 here) comes out
// converted, and the document parses as UTF-8.
TEST(ExplainReport, JsonIsUtf8) {
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP();
  registry_sandbox sandbox;
  const std::string folder = "C:\\nowhere\x80\xE9";  // the euro sign and e acute in code page 1252
  sandbox.set(std::string(product) + "\\5.1\\COBOL", "Version", REG_SZ, sz("5.1"));
  sandbox.set(std::string(product) + "\\5.1\\COBOL\\5.1\\Install", "BIN", REG_SZ, sz(folder));
  const tool_run run = run_tool({"--dll", module_path(""), "--hklm", sandbox.root(), "--entry", check, "--json"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("C:\\\\nowhere\xE2\x82\xAC\xC3\xA9"), std::string::npos) << run.out;
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, run.out.data(), static_cast<int>(run.out.size()),
                                nullptr, 0) > 0,
            true);
}

// A path that the ANSI code page cannot hold is refused, saying so: the
// module's ANSI calls could not name it.
TEST(ExplainReport, PathOutsideTheCodePage) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page holds every character";
  const std::string tool = build_path("module/braxilon-explain.exe");
  const process_run run =
      run_process(std::wstring(tool.begin(), tool.end()), {L"--dll", L"C:\\\x4E2D\x6587\\braxilon.dll"});
  const DWORD code = run.code;
  const std::string text = run.err;
  EXPECT_EQ(code, 2u);
  EXPECT_EQ(lines_of(text).size(), 1u) << text;
  EXPECT_NE(text.find("has characters outside the ANSI code page"), std::string::npos) << text;
}

// The first box of the report is the box a real first call of BRAXILON
// shows with the same set-up (--call makes that call in a child process).
TEST(ExplainReport, FirstBoxIsTheRealOne) {
  struct layout {
    const char* name;
    std::vector<reg_value> values;
    std::vector<std::string> args;
  };
  const layout layouts[] = {
      {"nothing installed", {}, {}},
      {"4.0 in the registry's folder", install("{v40s}"), {}},
      {"4.0 loaded by the host", install("{v51s}"), {"--preload", "{v40s}\\ZUMRILS.DLL"}},
      {"entries missing", install("{copy}"), {}},
      {"Selector M, only an S library", install("{v51s}", {{"5.1\\COBOL", "Selector", "M"}}), {}},
  };
  const std::string copy_dir = make_copy_folder();
  for (const layout& l : layouts) {
    registry_sandbox sandbox;
    for (const reg_value& v : l.values)
      sandbox.set(std::string(product) + "\\" + v.key, v.name, REG_SZ, sz(expand_folders(v.data, copy_dir)));
    std::vector<std::string> args = {"--dll", module_path(""), "--hklm", sandbox.root(), "--json"};
    for (const std::string& a : l.args) args.push_back(expand_folders(a, copy_dir));
    const tool_run report = run_tool(args);
    args.push_back("--call");
    const tool_run call = run_tool(args);
    EXPECT_EQ(report.code, 1) << l.name;
    EXPECT_EQ(call.code, 1) << l.name;
    const std::string predicted = first_box(report_json(report)["entries"]);
    const std::string real = report_json(call)["call"]["box"]["text"].str();
    ASSERT_NE(predicted, "") << l.name << "\n" << report.out;
    EXPECT_EQ(predicted, real) << l.name;
  }
  DeleteFileA((copy_dir + "\\ZUMRILS.DLL").c_str());
  DeleteFileA((copy_dir + "\\WEXOS.DLL").c_str());
  RemoveDirectoryA(copy_dir.c_str());
}

// The host's search set-up: libraries it loads first, its DLL directory,
// working directory and program folder. Each row names lines the text
// report must hold ("{rt}" is the stand-ins' folder tests/rt) and the exit
// code; the JSON report must end in the same verdict.
struct host_row {
  const char* name;
  std::vector<reg_value> values;
  std::vector<std::string> args;
  std::vector<std::string> lines;  // each a whole line of the report
  int exit_code;
};
void PrintTo(const host_row& r, std::ostream* os) { *os << r.name; }

// The programs left in a folder that holds none of its own: copies of the
// tool, however named; "" for none.
std::string copies_left(const std::string& dir) {
  std::string names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((utf16_of(dir) + L"\\*.exe").c_str(), &found);
  for (BOOL more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &found)) names += "a program ";
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
  return names;
}

class ExplainHost : public testing::TestWithParam<host_row> {};

TEST_P(ExplainHost, SearchesAsTheHostDoes) {
  const host_row& r = GetParam();
  const auto expand = [](std::string s) {
    for (size_t at; (at = s.find("{rt}")) != std::string::npos;) s.replace(at, 4, build_path("tests/rt"));
    return expand_folders(s);
  };
  registry_sandbox sandbox;
  for (const reg_value& v : r.values)
    sandbox.set(std::string(product) + (*v.key ? "\\" : "") + v.key, v.name, REG_SZ, sz(expand(v.data)));
  std::vector<std::string> args = {"--dll", module_path(""), "--hklm", sandbox.root()};
  for (const std::string& a : r.args) args.push_back(expand(a));
  const tool_run text = run_tool(args);
  EXPECT_EQ(text.code, r.exit_code) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> lines = lines_of(text.out);
  for (const std::string& l : r.lines)
    EXPECT_NE(std::find(lines.begin(), lines.end(), expand(l)), lines.end()) << expand(l) << "\n" << text.out;
  args.push_back("--json");
  const tool_run json = run_tool(args);
  EXPECT_EQ(json.code, r.exit_code) << json.out << json.err;
  EXPECT_EQ(report_json(json)["exit_code"].num, r.exit_code);
  // The real call in the same set-up ends as the report says.
  args.push_back("--call");
  const tool_run call = run_tool(args);
  EXPECT_EQ(call.code, r.exit_code) << call.out << call.err;
  // No copy of the tool is left in the host's folder.
  const auto host_dir = std::find(r.args.begin(), r.args.end(), "--host-dir");
  if (host_dir != r.args.end()) {
    EXPECT_EQ(copies_left(expand(host_dir[1])), "");
  }
}

const host_row host_rows[] = {
    // The M library preloaded first is the one the module finds; the S library of 4.0 after it plays no part.
    {"PreloadsInTheOrderGiven", {}, {"--preload", "{v51m}\\ZUMRILM.DLL", "--preload", "{v40s}\\ZUMRILS.DLL"},
     {"preload  \"{v51m}\\ZUMRILM.DLL\": loaded from \"{v51m}\\ZUMRILM.DLL\"",
      "preload  \"{v40s}\\ZUMRILS.DLL\": loaded from \"{v40s}\\ZUMRILS.DLL\""},
     0},
    // The M library is looked for first: the old one preloaded second is refused.
    {"PreloadedOldRuntimeFails", {}, {"--preload", "{v51s}\\ZUMRILS.DLL", "--preload", "{v40m}\\ZUMRILM.DLL"}, {}, 1},
    // A relative BIN entry: found in the host's working directory ...
    {"RelativeBinInTheWorkingDirectory", install("v51s"), {"--host-cwd", "{rt}"},
     {"cwd      \"{rt}\" (the host's, --host-cwd)"}, 0},
    // ... which a DLL directory takes out of the search,
    {"RelativeBinWithADllDirectory", install("v51s"), {"--host-cwd", "{rt}", "--dll-directory", "{wexos}"},
     {"dlldir   \"{wexos}\" (SetDllDirectoryA)"}, 1},
    // ... while the host's own folder is searched first whatever the DLL directory.
    {"RelativeBinBesideTheHost", install("v51s"), {"--host-dir", "{rt}", "--dll-directory", "{wexos}"},
     {"program  \"{rt}\\\" (the host's folder, --host-dir: searched from a copy of this tool placed there; the host "
      "program's own manifest and .local redirection are not applied)"},
     0},
    {"BareNameBesideTheHost", {}, {"--host-dir", "{v51s}"}, {}, 0},
    // The PATH the host sets for itself is searched, after the working directory.
    {"BareNameOnTheHostsPath", {}, {"--path", "{wexos};{v51s}"},
     {"path     \"{wexos};{v51s}\" (the host's PATH, --path)"}, 0},
    // A folder the host adds is searched once the host has set the default directories ...
    {"AddedDirectoryWithTheDefaultDirectories", {},
     {"--add-dll-directory", "{v51s}", "--default-dll-directories", "LOAD_LIBRARY_SEARCH_DEFAULT_DIRS"},
     {"adddir   \"{v51s}\" (AddDllDirectory)",
      "dirs     0x1000 (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS; SetDefaultDllDirectories)"},
     0},
    // ... and not before,
    {"AddedDirectoryAlone", {}, {"--add-dll-directory", "{v51s}"}, {}, 1},
    // ... and the default directories leave the working directory out.
    {"DefaultDirectoriesLeaveOutTheWorkingDirectory", install("v51s"),
     {"--host-cwd", "{rt}", "--default-dll-directories", "0x1000"}, {}, 1},
    {"BareNameNotBesideTheTool", {}, {}, {}, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExplainHost, testing::ValuesIn(host_rows),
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
    const std::string text = "MZ this is not a DLL\n";
    write_bytes(made, std::vector<uint8_t>(text.begin(), text.end()));
  } else if (kind == "standin") {
    dll = build_path("tests/rt/v51s") + "\\ZUMRILS.DLL";
  } else if (kind == "wide") {
    write_bytes(made, wide_module());
  } else if (kind == "module") {
    dll = module_path("");
  } else {
    dll = made + ".missing";
  }
  registry_sandbox sandbox;
  std::vector<std::string> args = {"--dll", dll, "--hklm", sandbox.root()};
  args.insert(args.end(), r.args.begin(), r.args.end());
  const tool_run run = run_tool(args);
  expect_bad_use(run, r.says);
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
    {"NoSuchEntry", "module", {"--entry", "qX_no_such_entry"}, "no stub for the entry \"qX_no_such_entry\""},
    {"EntryTwice", "module", {"--entry", "_qXgtypecheck", "--entry", "_qXgtypecheck"},
     "--entry \"_qXgtypecheck\" is given twice"},
    {"UnknownOptionLast", "module", {"--entry", "_qXgtypecheck", "--bogus"}, "unknown option \"--bogus\""},
    {"OptionWithoutValue", "module", {"--preload"}, "--preload needs a value"},
    {"NoSuchHostFolder", "module", {"--host-dir", "C:\\no\\such\\folder"}, "--host-dir \"C:\\no\\such\\folder\": no such folder"},
    {"DllDirectoryTwice", "module", {"--dll-directory", "C:\\a", "--dll-directory", "C:\\b"},
     "--dll-directory is given twice (a host has one DLL directory)"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExplainBadInput, testing::ValuesIn(bad_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An argument that ends in a backslash and holds a blank reaches the tool
// as given: quoted, its final backslash doubled before the closing quote
// (a single one would escape the quote, and the C run-time would run this
// argument into the next). Both the tests' process helper and the tool's
// start of its child quote it so.
TEST(ExplainReport, ArgumentEndingInABackslash) {
  registry_sandbox sandbox;
  const std::string folder = temp_folder("with blank");
  make_files(folder, {{"ZUMRILS.DLL", "rt:v51s\\ZUMRILS.DLL"}});
  const tool_run run =
      run_tool({"--dll", module_path(""), "--hklm", sandbox.root(), "--host-cwd", folder + "\\", "--entry", check});
  EXPECT_EQ(run.code, 0) << run.err;  // found by its bare name in that working directory
  EXPECT_EQ(line_starting(lines_of(run.out), "cwd      "), "cwd      \"" + folder + "\" (the host's, --host-cwd)")
      << run.out;
  remove_files(folder, {{"ZUMRILS.DLL", ""}});
}

// A relative --host-dir names a folder below the working directory the
// tool was started in, also when --host-cwd names another one.
TEST(ExplainReport, RelativeHostDirWithTheCwdElsewhere) {
  registry_sandbox sandbox;
  const process_run run =
      run_process(build_path("module/braxilon-explain.exe"),
                  {"--dll", module_path(""), "--hklm", sandbox.root(), "--host-dir", "rt\\v51s", "--host-cwd",
                   build_path("tests/rt/wexos"), "--entry", check},
                  build_path("tests"));
  EXPECT_EQ(run.code, 0u) << run.out << run.err;
  EXPECT_NE(run.out.find("program  \"" + build_path("tests/rt/v51s") + "\\\" (the host's folder"), std::string::npos)
      << run.out;
}

}  // namespace

namespace {

// The host's folder and working directory outside the ANSI code page: the
// module never names them, the loader searches them, and the tool sets them
// up with the wide calls and agrees with the real call.
TEST(ExplainHostFolders, OutsideTheCodePage) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page holds every character";
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring dir = std::wstring(temp) + L"braxilon-\x4E2D\x6587-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  ASSERT_TRUE(CopyFileW(utf16_of(build_path("tests/rt/v51s") + "\\ZUMRILS.DLL").c_str(), (dir + L"\\ZUMRILS.DLL").c_str(), FALSE));
  registry_sandbox sandbox;
  const std::wstring tool = utf16_of(build_path("module/braxilon-explain.exe"));
  for (const wchar_t* option : {L"--host-dir", L"--host-cwd"}) {
    const std::vector<std::wstring> args = {L"--dll", utf16_of(module_path("")), L"--hklm", utf16_of(sandbox.root()), option, dir};
    const process_run text = run_process(tool, args);
    EXPECT_EQ(text.code, 0u) << text.out << text.err;
    // The text report is in the ANSI code page: what it cannot hold is shown as \u{...}.
    EXPECT_NE(text.out.find("braxilon-\\u{4E2D}\\u{6587}-"), std::string::npos) << text.out;
    std::vector<std::wstring> json_args = args;
    json_args.push_back(L"--json");
    const process_run json = run_process(tool, json_args);
    bool ok = false;
    const json_value doc = parse_json(json.out, &ok);
    ASSERT_TRUE(ok) << json.out;
    const std::string folder = utf8_of_utf16(dir);
    EXPECT_EQ(doc["library"].str().substr(0, folder.size() + 1), folder + "\\");  // the loader's own name for it
    EXPECT_EQ(option == std::wstring(L"--host-dir") ? doc["host"]["program_folder"].str() : doc["host"]["cwd"].str() + "\\",
              folder + "\\");
    json_args.push_back(L"--call");
    const process_run call = run_process(tool, json_args);
    EXPECT_EQ(call.code, 0u) << call.out << call.err;
  }
  EXPECT_EQ(copies_left(utf8_of_utf16(dir)), "");
  DeleteFileW((dir + L"\\ZUMRILS.DLL").c_str());
  EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
}

// A folder of that many characters below the temporary folder.
std::string long_folder(size_t length) {
  std::string dir = temp_folder("long");
  CreateDirectoryA(dir.c_str(), nullptr);
  while (dir.size() < length) {
    dir += "\\" + std::string(std::min<size_t>(length - dir.size() - 1, 60), 'f');
    CreateDirectoryA(dir.c_str(), nullptr);
  }
  return dir;
}

void remove_long_folder(std::string dir) {
  const std::string top = temp_folder("long");
  for (; dir.size() >= top.size(); dir = dir.substr(0, dir.find_last_of('\\'))) {
    DeleteFileA((dir + "\\ZUMRILS.DLL").c_str());
    RemoveDirectoryA(dir.c_str());
  }
}

// A long host folder: the placed copy's name fits wherever a program's
// fits, and no copy is left, also when it cannot be started.
TEST(ExplainHostFolders, LongHostFolder) {
  registry_sandbox sandbox;
  const std::string dir = long_folder(236);
  ASSERT_EQ(dir.size(), 236u);
  ASSERT_TRUE(CopyFileA((build_path("tests/rt/v51s") + "\\ZUMRILS.DLL").c_str(), (dir + "\\ZUMRILS.DLL").c_str(), FALSE));
  const std::vector<std::string> args = {"--dll", module_path(""), "--hklm", sandbox.root(), "--host-dir", dir};
  const tool_run run = run_tool(args);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(copies_left(dir), "");
  // A folder so long that no program in it can be started: refused, and the copy is gone.
  const std::string longer = long_folder(250);
  const tool_run refused = run_tool({"--dll", module_path(""), "--hklm", sandbox.root(), "--host-dir", longer});
  expect_bad_use(refused, "--host-dir");
  EXPECT_EQ(copies_left(longer), "");
  remove_long_folder(longer);
  remove_long_folder(dir);
}

}  // namespace
