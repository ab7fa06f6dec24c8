// A copy of the module's file to damage, for the tests of braxilon-explain
// on damaged files: where its headers lie, found in the good file as built
// by plain offsets (not by the parser under test), and patches by offset.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Offsets of the fields the rows patch, from the system's definitions.
constexpr uint32_t nt_sections = 4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections);
constexpr uint32_t nt_optional_size = 4 + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader);
constexpr uint32_t nt_optional = 4 + sizeof(IMAGE_FILE_HEADER);
constexpr uint32_t opt_size_of_image = offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage);
constexpr uint32_t opt_directories = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
constexpr uint32_t dir_size = offsetof(IMAGE_DATA_DIRECTORY, Size);
constexpr uint32_t sec_virtual_size = offsetof(IMAGE_SECTION_HEADER, Misc.VirtualSize);
constexpr uint32_t sec_rva = offsetof(IMAGE_SECTION_HEADER, VirtualAddress);
constexpr uint32_t sec_raw_size = offsetof(IMAGE_SECTION_HEADER, SizeOfRawData);
constexpr uint32_t sec_raw_offset = offsetof(IMAGE_SECTION_HEADER, PointerToRawData);
constexpr uint32_t exp_name = offsetof(IMAGE_EXPORT_DIRECTORY, Name);
constexpr uint32_t exp_function_count = offsetof(IMAGE_EXPORT_DIRECTORY, NumberOfFunctions);
constexpr uint32_t exp_name_count = offsetof(IMAGE_EXPORT_DIRECTORY, NumberOfNames);
constexpr uint32_t exp_functions = offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfFunctions);
constexpr uint32_t exp_names = offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfNames);
constexpr uint32_t exp_ordinals = offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfNameOrdinals);
constexpr uint32_t imp_lookup = offsetof(IMAGE_IMPORT_DESCRIPTOR, OriginalFirstThunk);
constexpr uint32_t imp_name = offsetof(IMAGE_IMPORT_DESCRIPTOR, Name);
constexpr uint32_t imp_addresses = offsetof(IMAGE_IMPORT_DESCRIPTOR, FirstThunk);
constexpr uint32_t reloc_block_size = offsetof(IMAGE_BASE_RELOCATION, SizeOfBlock);

// The module's file and where its headers lie, found in the good file as
// built by plain offsets (not by the parser under test).
struct image {
  std::vector<uint8_t> b;
  uint32_t nt = 0;         // "PE\0\0"
  uint32_t optional = 0;   // the optional header
  uint32_t table = 0;      // the section table
  uint16_t count = 0;      // sections

  uint32_t rd32(uint64_t at) const {
    uint32_t v = 0;
    if (at + 4 <= b.size()) memcpy(&v, &b[at], 4);
    return v;
  }
  void wr32(uint64_t at, uint32_t v) { write(at, &v, 4); }
  void wr16(uint64_t at, uint16_t v) { write(at, &v, 2); }
  void write(uint64_t at, const void* v, size_t n) {
    if (at + n <= b.size())
      memcpy(&b[at], v, n);
    else
      ADD_FAILURE() << "a patch at offset " << at << " lies past the file";
  }

  uint32_t section(unsigned i) const { return table + sizeof(IMAGE_SECTION_HEADER) * i; }  // its header
  uint32_t directory(unsigned i) const { return optional + opt_directories + sizeof(IMAGE_DATA_DIRECTORY) * i; }  // rva, then size
  // The section holding rva, or count.
  unsigned section_of(uint32_t rva) const {
    for (unsigned i = 0; i < count; ++i) {
      const uint32_t start = rd32(section(i) + sec_rva), size = rd32(section(i) + sec_virtual_size);
      if (rva >= start && rva - start < size) return i;
    }
    return count;
  }
  uint32_t offset_of(uint32_t rva) const {
    const unsigned i = section_of(rva);
    EXPECT_LT(i, count) << "rva " << rva;
    return i < count ? rd32(section(i) + sec_raw_offset) + (rva - rd32(section(i) + sec_rva)) : 0;
  }
  uint32_t exports() const { return offset_of(rd32(directory(0))); }
  uint32_t first_import() const { return offset_of(rd32(directory(1))); }
  uint32_t first_relocation_block() const { return offset_of(rd32(directory(5))); }
  // The export name (or the DLL name) that lies last in the export section.
  uint32_t last_export_text() const {
    uint32_t last = rd32(exports() + exp_name);
    for (uint32_t i = 0; i < rd32(exports() + exp_name_count); ++i)
      last = std::max(last, rd32(offset_of(rd32(exports() + exp_names)) + 4 * i));
    return last;
  }
  // n more bytes of fill at the end of the last section, which ends the
  // file; gives their rva.
  uint32_t grow(size_t n, uint8_t fill) {
    const uint32_t last = section(count - 1u), raw = rd32(last + sec_raw_offset);
    EXPECT_GE(b.size(), raw);
    const uint32_t at = rd32(last + sec_rva) + static_cast<uint32_t>(b.size() - raw);
    b.resize(b.size() + n, fill);
    const uint32_t size = static_cast<uint32_t>(b.size() - raw);
    wr32(last + sec_virtual_size, size);
    wr32(last + sec_raw_size, size);
    wr32(optional + opt_size_of_image, (rd32(last + sec_rva) + size + 0xFFF) & ~0xFFFu);
    return at;
  }
};

image module_image();
// Any image file's bytes, its headers found as in the module's.
image image_of(std::vector<uint8_t> bytes);
unsigned stub_section(const image& m);
void names_at_one_text(image& m, uint32_t n, size_t length, bool terminated);
void ends_inside(image& m, uint32_t rva);
// Writes the bytes into a file of this process in the temporary folder; gives its path.
std::string write_temp(const std::string& stem, const std::vector<uint8_t>& bytes);
