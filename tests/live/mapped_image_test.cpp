// An image as a process maps it, read by the parser as --pid reads one:
// the stand-in libraries and the module, laid out at their RVAs by hand and
// relocated to another base as the loader relocates them (every HIGHLOW
// address, the TLS directory's among them), must give the exports and the
// build id their files give.
#include <gtest/gtest.h>
#include <cstring>
#include "peimage/build_id.h"
#include "peimage/mapped_image.h"
#include "peimage/pe_view.h"
#include "support/test_support.h"

namespace {

// The file laid out as the loader maps it, at base, its addresses relocated.
std::vector<uint8_t> mapped_at(const pe_file& file, const std::vector<uint8_t>& bytes, uint32_t base) {
  std::vector<uint8_t> image(file.optional_header().size_of_image, 0);
  memcpy(image.data(), bytes.data(), std::min<size_t>(file.optional_header().size_of_headers, image.size()));
  for (const pe_section& s : file.sections())
    memcpy(image.data() + s.rva, bytes.data() + s.raw_offset, std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size));
  const uint32_t delta = base - file.optional_header().image_base;
  for (uint32_t at : file.highlow_relocations()) {
    uint32_t v;
    memcpy(&v, image.data() + at, 4);
    v += delta;
    memcpy(image.data() + at, &v, 4);
  }
  return image;
}

TEST(MappedImage, RelocatedCopyReadsAsItsFile) {
  for (const char* name : {"tests/rt/wexos/WEXOS.DLL", "tests/rt/v51s/ZUMRILS.DLL", "module/braxilon.dll"}) {
    std::vector<uint8_t> bytes;
    std::string why;
    ASSERT_TRUE(read_file_checked(build_path(name), &bytes, &why)) << name << ": " << why;
    const pe_file file(bytes);
    ASSERT_TRUE(file.ok()) << name << ": " << file.error();
    for (const uint32_t base : {file.optional_header().image_base, 0x01160000u, 0x7F000000u}) {
      std::vector<uint8_t> image = mapped_at(file, bytes, base);
      std::vector<mapped_section> sections;
      ASSERT_TRUE(describe_mapping(image, base, &sections)) << name;
      EXPECT_EQ(sections.size(), file.sections().size()) << name;
      const pe_file mapped(image);
      ASSERT_TRUE(mapped.ok()) << name << " at " << std::hex << base << ": " << mapped.error();
      ASSERT_EQ(mapped.exports().size(), file.exports().size()) << name;
      for (size_t i = 0; i < file.exports().size(); ++i) {
        EXPECT_EQ(mapped.exports()[i].name, file.exports()[i].name) << name;
        EXPECT_EQ(mapped.exports()[i].rva, file.exports()[i].rva) << name;
      }
      pe::codeview_rsds from_file, from_image;
      const bool has = build_id_of(file, &from_file);
      EXPECT_EQ(build_id_of(mapped, &from_image), has) << name;
      if (has) {
        EXPECT_EQ(memcmp(from_file.guid, from_image.guid, sizeof from_file.guid), 0) << name;
      }
    }
  }
}

// Headers that do not lie within the copy leave it as it was.
TEST(MappedImage, HeadersOutsideTheCopyAreRefused) {
  std::vector<uint8_t> bytes;
  std::string why;
  ASSERT_TRUE(read_file_checked(build_path("module/braxilon.dll"), &bytes, &why)) << why;
  for (size_t cut : {size_t{0}, size_t{63}, size_t{0x40}, size_t{0x100}}) {
    std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(cut, bytes.size())));
    const std::vector<uint8_t> before = head;
    EXPECT_FALSE(describe_mapping(head, 0x10000000)) << cut;
    EXPECT_EQ(head, before) << cut;
  }
}

}  // namespace
