// A mapped image made readable by the parser: see mapped_image.h.
#include "peimage/mapped_image.h"
#include <cstddef>
#include <cstring>
#include "peimage/pe_file.h"

bool describe_mapping(std::vector<uint8_t>& image, uint32_t base, std::vector<mapped_section>* sections) {
  const uint64_t size = image.size();
  pe::dos_header dos;
  if (size < sizeof dos) return false;
  memcpy(&dos, image.data(), sizeof dos);
  if (dos.magic != pe::dos_magic) return false;
  const uint64_t file_at = uint64_t{dos.nt_offset} + 4;
  pe::file_header file;
  if (file_at + sizeof file > size) return false;
  memcpy(&file, image.data() + file_at, sizeof file);
  const uint64_t table = file_at + sizeof file + file.size_of_optional_header;
  if (file.number_of_sections > pe_file::max_sections ||
      table + uint64_t{file.number_of_sections} * sizeof(pe::section_header) > size)
    return false;
  // A PE32 header's image base, as the loader relocated the image.
  const uint64_t optional = file_at + sizeof file;
  uint16_t magic = 0;
  if (file.size_of_optional_header >= offsetof(pe::optional_header32, image_base) + 4)
    memcpy(&magic, image.data() + optional, sizeof magic);
  if (magic == pe::pe32_magic) memcpy(image.data() + optional + offsetof(pe::optional_header32, image_base), &base, 4);
  if (sections) sections->clear();
  for (unsigned i = 0; i < file.number_of_sections; ++i) {
    uint8_t* at = image.data() + table + uint64_t{i} * sizeof(pe::section_header);
    pe::section_header h;
    memcpy(&h, at, sizeof h);
    const uint64_t extent = h.virtual_size ? h.virtual_size : h.raw_size;
    const uint64_t held = h.rva < size ? size - h.rva : 0;
    h.raw_offset = held ? h.rva : 0;
    h.raw_size = static_cast<uint32_t>(extent < held ? extent : held);
    memcpy(at, &h, sizeof h);
    if (sections && h.raw_size) sections->push_back({h.rva, h.raw_size});
  }
  return true;
}
