// seal_image IMAGE: the last step of every shipped image, run on the build
// machine after objcopy has stripped it. GNU ld, and objcopy for any image
// it writes, give .rsrc write access (binutils' table of known PE sections
// insists on it, whatever flags the section had); nothing writes a
// resource, so the section loses it here. Then the image checksum, which
// objcopy computed for the old header, is set again.
#include <cstdio>
#include <fstream>
#include <iterator>
#include "shipping/image_layout.h"

namespace {

int fail(const char* file, const std::string& why) {
  fprintf(stderr, "seal_image: %s: %s\n", file, why.c_str());
  return 1;
}

void store32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) { memcpy(bytes.data() + at, &value, 4); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: seal_image IMAGE\n");
    return 2;
  }
  const char* file = argv[1];
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(file, "cannot be read");
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const pe_file pe(bytes);
  if (!pe.ok() || !pe.is_pe32()) return fail(file, pe.ok() ? "not a 32-bit image" : pe.error());
  const pe::header_offsets h = pe::headers_of(pe, bytes.data(), bytes.size());

  unsigned sealed = 0;
  for (size_t i = 0; i < pe.sections().size(); ++i) {
    const pe_section& s = pe.sections()[i];
    if (s.name != ".rsrc") continue;
    store32(bytes, h.section_table + i * sizeof(pe::section_header) + offsetof(pe::section_header, characteristics),
            s.characteristics & ~pe::scn_write);
    ++sealed;
  }
  if (!sealed) return fail(file, "has no .rsrc section");
  const uint64_t checksum_at = h.optional_header + offsetof(pe::optional_header32, checksum);
  store32(bytes, checksum_at, pe::image_checksum(bytes.data(), bytes.size(), checksum_at));

  // Only the changed words are written back, in place: the file keeps its
  // mode and owner.
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  for (size_t i = 0; i < pe.sections().size(); ++i) {
    const uint64_t at = h.section_table + i * sizeof(pe::section_header) + offsetof(pe::section_header, characteristics);
    out.seekp(static_cast<std::streamoff>(at)).write(reinterpret_cast<const char*>(bytes.data() + at), 4);
  }
  out.seekp(static_cast<std::streamoff>(checksum_at)).write(reinterpret_cast<const char*>(bytes.data() + checksum_at), 4);
  if (!out.flush()) return fail(file, "cannot be written");
  return 0;
}
