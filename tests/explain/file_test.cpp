// The file checks braxilon-explain makes before anything is loaded, and the
// observation's encoding, in-process: peimage's limits at their edges, the
// module file's stub section among named ones, the loader search's labels,
// the image kinds of a refused library, and bytes that are not a whole
// observation.
#include <gtest/gtest.h>
#include "explain/corrupt_image.h"
#include "explain/observe/events.h"
#include "explain/observe/file_facts.h"
#include "explain/observe/module_file.h"
#include "explain/observe/search.h"
#include "explain/render/words.h"
#include "support/harness.h"
#include "peimage/pe_view.h"

namespace {

// A PE32 DLL of n empty sections, one page apart.
std::vector<uint8_t> image_of_sections(unsigned n) {
  std::vector<uint8_t> b(0x40 + 4 + sizeof(IMAGE_FILE_HEADER) + sizeof(IMAGE_OPTIONAL_HEADER32) + 40 * n, 0);
  b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x40;
  memcpy(&b[0x40], "PE\0\0", 4);
  IMAGE_FILE_HEADER fh = {IMAGE_FILE_MACHINE_I386, static_cast<WORD>(n), 0, 0, 0, sizeof(IMAGE_OPTIONAL_HEADER32), IMAGE_FILE_DLL};
  memcpy(&b[0x44], &fh, sizeof fh);
  IMAGE_OPTIONAL_HEADER32 oh = {};
  oh.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC, oh.NumberOfRvaAndSizes = 16, oh.ImageBase = 0x10000000;
  memcpy(&b[0x44 + sizeof fh], &oh, sizeof oh);
  for (unsigned i = 0; i < n; ++i) {
    IMAGE_SECTION_HEADER s = {};
    s.VirtualAddress = 0x1000 * (i + 1), s.Misc.VirtualSize = 0x1000;
    memcpy(&b[0x44 + sizeof fh + sizeof oh + 40 * i], &s, sizeof s);
  }
  return b;
}

TEST(ExplainFile, SectionLimit) {
  const std::vector<uint8_t> most = image_of_sections(96), more = image_of_sections(97);
  const pe_file accepted(most), refused(more);
  EXPECT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(refused.error(), "more than 96 sections");
}

TEST(ExplainFile, ExportOrdinalEqualToTheCount) {
  image m = module_image();
  ASSERT_GT(m.b.size(), 0x400u);
  const uint32_t count = m.rd32(m.exports() + offsetof(IMAGE_EXPORT_DIRECTORY, NumberOfFunctions));
  m.wr16(m.offset_of(m.rd32(m.exports() + offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfNameOrdinals))), static_cast<uint16_t>(count));
  EXPECT_EQ(pe_file(m.b).error(), "an export's ordinal lies past the export address table");
}

// A directory in the tail of its section that the file does not store
// (virtual size larger than raw size) is not read.
TEST(ExplainFile, DirectoryPastTheStoredBytes) {
  image m = module_image();
  ASSERT_GT(m.b.size(), 0x400u);
  const uint32_t exports = m.rd32(m.directory(0));
  const uint32_t s = m.section(m.section_of(exports));
  m.wr32(s + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData), exports - m.rd32(s + offsetof(IMAGE_SECTION_HEADER, VirtualAddress)));
  EXPECT_EQ(pe_file(m.b).error(), "the export directory lies outside the sections");
}

TEST(ExplainFile, EmptyFileIsNamedSo) {
  const std::string file = write_temp("braxilon-empty", {});
  module_file read;
  refusal why;
  EXPECT_FALSE(read_module_file(file, &read, &why, nullptr));
  EXPECT_EQ(words::refusal(why), "\"" + file + "\": cannot be read (an empty file)");
  DeleteFileA(file.c_str());
}

// A named section with read, write and execute access ahead of the stub
// section: the stubs are still those of the unnamed one.
TEST(ExplainFile, NamedWritableCodeSectionAheadOfTheStubs) {
  image m = module_image();
  ASSERT_GT(m.b.size(), 0x400u);
  const unsigned stubs = stub_section(m);
  ASSERT_GT(stubs, 0u);
  const uint32_t rwx = IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE;
  m.wr32(m.section(0) + offsetof(IMAGE_SECTION_HEADER, Characteristics),
         m.rd32(m.section(0) + offsetof(IMAGE_SECTION_HEADER, Characteristics)) | rwx);
  module_file read;
  refusal why;
  ASSERT_TRUE(parse_module_file(m.b, "braxilon.dll", &read, &why, nullptr)) << words::refusal(why);
  ASSERT_EQ(read.stubs.size(), 11u);
  EXPECT_EQ(read.stubs[0].name, "_qXginitdat_dll");
}

// A TLS directory's addresses at the edges of the one section they may lie
// in (0x100 bytes at RVA 0x1000, the directory at its start): its data may
// end exactly at the section's end, its index may be the section's last 4
// bytes; a byte further is outside.
struct tls_row {
  const char* name;
  uint32_t data_end, index;  // RVAs; the data starts at 0x1020
  const char* error;         // "" accepted
};
const tls_row tls_rows[] = {
    {"DataEndsAtTheSectionsEnd", 0x1100, 0x1018, ""},
    {"DataEndsPastIt", 0x1101, 0x1018, "the TLS directory's data lies outside the sections"},
    {"IndexInTheLastFourBytes", 0x1040, 0x10FC, ""},
    {"IndexAcrossTheEnd", 0x1040, 0x10FD, "the TLS directory's index lies outside the sections"},
    {"IndexInNoSection", 0x1040, 0x3000, "the TLS directory's index lies outside the sections"},
    {"NoIndex", 0x1040, 0, ""},
};
void PrintTo(const tls_row& r, std::ostream* os) { *os << r.name; }
class ExplainFileTls : public testing::TestWithParam<tls_row> {};

TEST_P(ExplainFileTls, AddressesAtTheSectionsEdges) {
  constexpr uint32_t base = 0x10000000, headers = 0x200;
  std::vector<uint8_t> b(headers + 0x100, 0);
  b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x40;
  memcpy(&b[0x40], "PE\0\0", 4);
  IMAGE_FILE_HEADER fh = {IMAGE_FILE_MACHINE_I386, 1, 0, 0, 0, sizeof(IMAGE_OPTIONAL_HEADER32), IMAGE_FILE_DLL};
  memcpy(&b[0x44], &fh, sizeof fh);
  IMAGE_OPTIONAL_HEADER32 oh = {};
  oh.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC, oh.NumberOfRvaAndSizes = 16, oh.ImageBase = base;
  oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS] = {0x1000, sizeof(IMAGE_TLS_DIRECTORY32)};
  memcpy(&b[0x44 + sizeof fh], &oh, sizeof oh);
  IMAGE_SECTION_HEADER s = {};
  s.VirtualAddress = 0x1000, s.Misc.VirtualSize = 0x100, s.SizeOfRawData = 0x100, s.PointerToRawData = headers;
  memcpy(&b[0x44 + sizeof fh + sizeof oh], &s, sizeof s);
  IMAGE_TLS_DIRECTORY32 tls = {};
  tls.StartAddressOfRawData = base + 0x1020, tls.EndAddressOfRawData = base + GetParam().data_end;
  tls.AddressOfIndex = GetParam().index ? base + GetParam().index : 0;
  memcpy(&b[headers], &tls, sizeof tls);
  const pe_file pe(b);
  EXPECT_EQ(pe.error(), GetParam().error);
}
INSTANTIATE_TEST_SUITE_P(Rows, ExplainFileTls, testing::ValuesIn(tls_rows),
                         [](const testing::TestParamInfo<tls_row>& i) { return std::string(i.param.name); });

// What image a library the loader refused holds: an x86 DLL is not called
// a program image.
TEST(ExplainFile, ImageKinds) {
  uint16_t machine = 0;
  std::string why;
  EXPECT_EQ(image_of(build_path("tests/rt/v51s") + "\\ZUMRILS.DLL", &machine, &why), image_kind::dll);
  EXPECT_EQ(image_of(build_path("module/braxilon-explain.exe"), &machine, &why), image_kind::program);
  EXPECT_EQ(image_of(build_path("module/no-such-file.dll"), &machine, &why), image_kind::unreadable);
}

TEST(ExplainSearch, Labels) {
  const search_setup s = {"C:\\app", "C:\\dd", "C:\\windows\\system32", "C:\\windows\\system", "C:\\windows", "C:\\app",
                          {"C:\\windows\\system32", "C:\\tools"}, {}};
  const search_snapshot labelled =
      label_search({"C:\\app", "C:\\dd", "C:\\windows\\system32", "C:\\windows\\system", "C:\\windows", "C:\\app",
                    "C:\\windows\\system32", "C:\\tools"},
                   s);
  const folder_role roles[] = {folder_role::program, folder_role::dll_directory, folder_role::system, folder_role::system16,
                               folder_role::windows, folder_role::working, folder_role::path, folder_role::path};
  const bool repeated[] = {false, false, false, false, false, true, true, false};
  ASSERT_EQ(labelled.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(labelled[i].role, roles[i]) << i;
    EXPECT_EQ(labelled[i].repeated, repeated[i]) << i;
  }
}

// With the default DLL directories the loader searches the program's
// folder, the added folders (the last added first), the DLL directory and
// system32 (as Wine 8 gives it, with its final '\').
TEST(ExplainSearch, LabelsWithTheDefaultDirectories) {
  const search_setup s = {"C:\\app", "C:\\dd", "C:\\windows\\system32", "C:\\windows\\system", "C:\\windows", "C:\\work",
                          {"C:\\tools"}, {"C:\\added1", "C:\\added2"}};
  const search_snapshot labelled =
      label_search({"C:\\app", "C:\\added2", "C:\\added1", "C:\\dd", "C:\\windows\\system32\\"}, s);
  const folder_role roles[] = {folder_role::program, folder_role::added, folder_role::added, folder_role::dll_directory,
                               folder_role::system};
  ASSERT_EQ(labelled.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(labelled[i].role, roles[i]) << i;
    EXPECT_FALSE(labelled[i].repeated) << i;
  }
}

TEST(ExplainObservation, WholeOrNothing) {
  observation o;
  o.events.push_back({event_kind::lookup, 3, {}, {"qX_QXid", 7, true, 0, "C:\\a.dll", true, 5, 1}, {}, {}, 0});
  o.facts.present = {"C:\\a\\ZUMRILS.DLL"};
  const std::string bytes = encode_observation(o);
  observation back;
  ASSERT_TRUE(decode_observation(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back));
  ASSERT_EQ(back.events.size(), 1u);
  EXPECT_EQ(back.events[0].lookup.name, "qX_QXid");
  EXPECT_EQ(back.events[0].lookup.minor, 1);
  EXPECT_EQ(back.facts.present, o.facts.present);
  for (size_t cut : {size_t{0}, size_t{7}, bytes.size() - 1})
    EXPECT_FALSE(decode_observation(reinterpret_cast<const uint8_t*>(bytes.data()), cut, &back)) << cut;
  std::string huge = bytes;
  huge[4] = '\xFF';  // a count far past the bytes
  EXPECT_FALSE(decode_observation(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), &back));
}

}  // namespace
