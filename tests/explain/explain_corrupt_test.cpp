// braxilon-explain on corrupt copies of the module: each row patches bytes
// of the module as built (counts that overflow, RVAs outside the image,
// truncation at each header, unterminated and huge names, a section table
// past the end, reads that would cross a section's end) and runs the tool
// on the copy. The tool must refuse it with one line on the error stream
// that names what is wrong, exit code 2 and nothing on the output, within a
// loose time limit: no crash, no hang, no report of a half-read file.
#include <gtest/gtest.h>
#include <algorithm>
#include "support/harness.h"
#include "explain/corrupt_image.h"
#include "support/tool_run.h"

namespace {

struct corrupt_row {
  const char* name;
  void (*patch)(image& m);
  const char* says;  // part of the one line
};
void PrintTo(const corrupt_row& r, std::ostream* os) { *os << r.name; }

const corrupt_row corrupt_rows[] = {
    // Counts that once wrapped a 32-bit size.
    {"ExportNameCountOverflows", [](image& m) { m.wr32(m.exports() + exp_name_count, 0x80000001); },
     "a corrupt image (the export directory counts more than 65536 names)"},
    {"ExportFunctionCountOverflows", [](image& m) { m.wr32(m.exports() + exp_function_count, 0x40000001); },
     "a corrupt image (the export directory counts more than 65536 functions)"},
    // RVAs outside the image.
    {"ExportDirectoryOutside", [](image& m) { m.wr32(m.directory(0), 0xFFFFFF00); },
     "the export directory lies outside the sections"},
    {"ExportAddressTableOutside", [](image& m) { m.wr32(m.exports() + exp_functions, 0x7FFFFFF0); },
     "the export address table lies outside the export directory"},
    {"ExportNameTableOutside", [](image& m) { m.wr32(m.exports() + exp_names, 0x7FFFFFF0); },
     "the export name table lies outside the export directory"},
    {"ExportOrdinalTableOutside", [](image& m) { m.wr32(m.exports() + exp_ordinals, 0xFFFFFFFF); },
     "the export ordinal table lies outside the export directory"},
    {"ExportNameOutside", [](image& m) { m.wr32(m.offset_of(m.rd32(m.exports() + exp_names)), 0xFFFFFF00); },
     "an export name does not end inside its section"},
    {"ExportTablesPastTheirDirectory", [](image& m) { m.wr32(m.directory(0) + dir_size, sizeof(IMAGE_EXPORT_DIRECTORY)); },
     "the export address table lies outside the export directory"},
    {"ExportDirectoryShort", [](image& m) { m.wr32(m.directory(0) + dir_size, sizeof(IMAGE_EXPORT_DIRECTORY) - 1); },
     "the export directory is shorter than its header"},
    {"ExportOrdinalPastTheTable", [](image& m) { m.wr16(m.offset_of(m.rd32(m.exports() + exp_ordinals)), 0xFFFF); },
     "an export's ordinal lies past the export address table"},
    {"ImportDirectoryOutside", [](image& m) { m.wr32(m.directory(1), 0xFFFFFF00); },
     "the import directory lies outside the sections"},
    {"ImportDirectoryWithoutItsEnd", [](image& m) { m.wr32(m.directory(1) + dir_size, sizeof(IMAGE_IMPORT_DESCRIPTOR)); },
     "the import directory does not end inside its size"},
    {"ImportedDllNameOutside", [](image& m) { m.wr32(m.first_import() + imp_name, 0x7FFFFFFF); },
     "an imported DLL's name does not end inside its section"},
    {"ImportLookupTableOutside",
     [](image& m) {
       m.wr32(m.first_import() + imp_lookup, 0x7FFFFFF0);
       m.wr32(m.first_import() + imp_addresses, 0x7FFFFFF0);
     },
     "an import lookup table does not end inside its section"},
    // The parser reads the lookup table; Wine's loader faults writing this one.
    {"ImportAddressTableOutside", [](image& m) { m.wr32(m.first_import() + imp_addresses, 0x7FFFFFF0); },
     "an import address table lies outside the sections"},
    {"ImportedNameOutside",
     [](image& m) {
       const uint32_t lookup = m.rd32(m.first_import() + imp_lookup) ? m.rd32(m.first_import() + imp_lookup) : m.rd32(m.first_import() + imp_addresses);
       m.wr32(m.offset_of(lookup), 0x7FFFFFF0);
     },
     "an imported function's name lies outside the sections"},
    {"RelocationDirectoryOutside", [](image& m) { m.wr32(m.directory(5) + dir_size, 0x7FFFFFFF); },
     "the base relocation directory lies outside the sections"},
    {"RelocationBlockOversized", [](image& m) { m.wr32(m.first_relocation_block() + reloc_block_size, 0xFFFFFFF8); },
     "a base relocation block's size does not fit its directory"},
    {"RelocationBlockEmpty", [](image& m) { m.wr32(m.first_relocation_block() + reloc_block_size, 0); },
     "a base relocation block's size does not fit its directory"},
    // Truncation at each header, and inside a section's stored bytes.
    {"TruncatedInTheDosHeader", [](image& m) { m.b.resize(0x30); }, "not a DLL (no PE image (shorter than a DOS header))"},
    {"TruncatedInThePeSignature", [](image& m) { m.b.resize(m.nt + 2); },
     "not a DLL (no PE image (the PE header lies past the end of the file))"},
    {"TruncatedInTheFileHeader", [](image& m) { m.b.resize(m.nt + nt_optional_size); },
     "not a DLL (no PE image (the PE header lies past the end of the file))"},
    {"TruncatedInTheOptionalHeader", [](image& m) { m.b.resize(m.optional + opt_directories); },
     "not a DLL (the optional header lies past the end of the file)"},
    {"TruncatedInTheSectionTable", [](image& m) { m.b.resize(m.section(2) + sec_raw_offset); },
     "not a DLL (the section table lies past the end of the file)"},
    {"TruncatedInASection", [](image& m) { m.b.resize(m.exports() + 16); }, "'s stored bytes lie past the end of the file"},
    // The section table and the sections themselves.
    {"SectionTablePastTheEnd",
     [](image& m) {
       // The headers moved to the end of the file: the table starts 8 bytes before it.
       const std::vector<uint8_t> headers(m.b.begin() + m.nt, m.b.begin() + m.table);
       const uint32_t at = static_cast<uint32_t>(m.b.size() - headers.size() - 8);
       std::copy(headers.begin(), headers.end(), m.b.begin() + at);
       m.wr32(0x3C, at);
     },
     "not a DLL (the section table lies past the end of the file)"},
    {"TooManySections", [](image& m) { m.wr16(m.nt + nt_sections, 97); }, "not a DLL (more than 96 sections)"},
    {"OptionalHeaderPastTheEnd", [](image& m) { m.wr16(m.nt + nt_optional_size, 0xFFFF); },
     "not a DLL (the optional header lies past the end of the file)"},
    {"PeHeaderPastTheEnd", [](image& m) { m.wr32(0x3C, 0xFFFFFFF0); },
     "not a DLL (no PE image (the PE header lies past the end of the file))"},
    {"SectionStoredBytesWrap",
     [](image& m) { m.wr32(m.section(m.section_of(m.rd32(m.directory(0)))) + sec_raw_offset, 0xFFFFFFF0); },
     "'s stored bytes lie past the end of the file"},
    {"SectionsOverlap", [](image& m) { m.wr32(m.section(1) + sec_rva, m.rd32(m.section(0) + sec_rva)); },
     "section 2 overlaps the one before it"},
    {"SectionEndsPast4GB",
     [](image& m) {
       m.wr32(m.section(m.count - 1u) + sec_rva, 0xFFFFF000);
       m.wr32(m.section(m.count - 1u) + sec_virtual_size, 0x2000);
     },
     "ends past 4 GB"},
    // Names: unterminated, huge, and reads across a section's end.
    {"UnterminatedExportName",
     [](image& m) {
       const uint32_t text = m.last_export_text();
       const uint32_t s = m.section(m.section_of(text));
       std::fill(m.b.begin() + m.offset_of(text), m.b.begin() + m.rd32(s + sec_raw_offset) + m.rd32(s + sec_raw_size), 'A');
     },
     "does not end inside its section within 4096 bytes"},
    {"ExportNameCrossesTheSectionEnd",
     [](image& m) {
       // The section ends one byte early: on the last name's NUL.
       const uint32_t text = m.last_export_text();
       ends_inside(m, text + static_cast<uint32_t>(strlen(reinterpret_cast<const char*>(&m.b[m.offset_of(text)]))));
     },
     "does not end inside its section within 4096 bytes"},
    {"StubNameCrossesTheSectionEnd",
     [](image& m) {
       const uint32_t s = m.section(stub_section(m));
       ends_inside(m, m.rd32(s + sec_rva) + m.rd32(s + sec_virtual_size) - 1);
     },
     "a corrupt image (a stub's name does not end inside its section)"},
    {"ImportDescriptorCrossesTheSectionEnd",
     [](image& m) { ends_inside(m, m.rd32(m.directory(1)) + sizeof(IMAGE_IMPORT_DESCRIPTOR) / 2); },
     "the import directory lies outside the sections"},
    {"RelocationsCrossTheSectionEnd",
     [](image& m) { ends_inside(m, m.rd32(m.directory(5)) + m.rd32(m.directory(5) + dir_size) - 2); },
     "the base relocation directory lies outside the sections"},
    {"HugeUnterminatedNames", [](image& m) { names_at_one_text(m, 64, 1 << 20, false); },
     "an export name does not end inside its section within 4096 bytes"},
    {"HugeName", [](image& m) { names_at_one_text(m, 2, 1 << 20, true); },
     "an export name does not end inside its section within 4096 bytes"},
    {"NamesLongerThanTheFile", [](image& m) { names_at_one_text(m, 65536, 4000, true); },
     "the names together are longer than the file"},
};

class ExplainCorrupt : public testing::TestWithParam<corrupt_row> {};

// What the tool printed for --dll file: one line naming what is wrong, exit
// code 2, within the time limit.
void expect_refused(const std::string& file, const char* says) {
  registry_sandbox sandbox;
  const ULONGLONG start = GetTickCount64();
  const tool_run run = run_tool({"--dll", file, "--hklm", sandbox.root()});
  const ULONGLONG took = GetTickCount64() - start;
  expect_bad_use(run, says);
  EXPECT_EQ(run.err.rfind("braxilon-explain: ", 0), 0u) << run.err;
  EXPECT_LT(took, 10000u) << "ms";
}

TEST_P(ExplainCorrupt, OneLineExitTwo) {
  const corrupt_row& r = GetParam();
  image m = module_image();
  ASSERT_GT(m.b.size(), 0x400u);
  r.patch(m);
  const std::string file = write_temp("braxilon-corrupt", m.b);
  expect_refused(file, r.says);
  DeleteFileA(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, ExplainCorrupt, testing::ValuesIn(corrupt_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExplainCorruptFile, ADirectoryIsSaidToBeOne) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string dir = std::string(temp) + "braxilon-corrupt-" + std::to_string(GetCurrentProcessId()) + ".dll";
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  expect_refused(dir, "cannot be read (a directory)");
  RemoveDirectoryA(dir.c_str());
}

// The file's name is quoted in the one line, its line feed shown, so that a
// name cannot add a line of its own.
TEST(ExplainCorruptFile, ANameCannotAddALine) {
  expect_refused("no-such-braxilon.dll\nverdict  OK", "no-such-braxilon.dll\\x0Averdict  OK\": cannot be read");
}

// A stub's name comes from the file too: a line feed in it is shown, so
// that the report's entry line cannot add a verdict of its own. The copy
// still loads and binds (its stub is looked up by the patched name).
TEST(ExplainCorruptFile, AStubNameCannotAddALine) {
  image m = module_image();
  ASSERT_GT(m.b.size(), 0x400u);
  const std::string name = "_qXgprogcheckexit";
  const std::string forged = "\nverdict  OKkexit";
  ASSERT_EQ(forged.size(), name.size());
  const uint32_t s = m.section(stub_section(m));
  const auto from = m.b.begin() + m.rd32(s + sec_raw_offset), to = from + m.rd32(s + sec_raw_size);
  const auto at = std::search(from, to, name.c_str(), name.c_str() + name.size() + 1);
  ASSERT_NE(at, to) << "no stub named " << name;
  std::copy(forged.begin(), forged.end(), at);
  const std::string file = write_temp("braxilon-stubname", m.b);
  registry_sandbox sandbox;
  const tool_run run = run_tool({"--dll", file, "--hklm", sandbox.root()});
  DeleteFileA(file.c_str());
  EXPECT_EQ(run.code, 1) << run.err;
  size_t verdicts = 0;
  for (const std::string& line : lines_of(run.out)) verdicts += line.rfind("verdict", 0) == 0;
  EXPECT_EQ(verdicts, 1u) << run.out;
  EXPECT_NE(line_starting(lines_of(run.out), "verdict  FAILS"), "") << run.out;
  EXPECT_NE(run.out.find("entry    \\x0Averdict  OKkexit: failure"), std::string::npos) << run.out;
}

}  // namespace
