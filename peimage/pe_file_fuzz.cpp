// libFuzzer target for the PE file parser (scripts/fuzz.sh builds it on the
// host with the address and undefined-behaviour sanitizers). Beyond "no
// fault", it checks what the parser promises of a file it accepts: every
// name ends within the cap, every section's stored bytes lie in the file,
// and at() hands out only bytes of the input; the version resource's
// reader (pe_version.cpp) gives a version only when it found one. Each
// input is read twice: as a file, and as an image a process mapped
// (describe_mapping, as braxilon-explain --pid reads one), with its build id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "peimage/build_id.h"
#include "peimage/mapped_image.h"
#include "peimage/pe_file.h"
#include "peimage/pe_version.h"

namespace {

void require(bool holds) {
  if (!holds) abort();
}

void check_in_input(const uint8_t* p, uint64_t length, const uint8_t* data, size_t size) {
  if (!p) return;
  require(p >= data && static_cast<uint64_t>(p - data) + length <= size);
}

void check_parse(const uint8_t* data, size_t size) {
  const pe_file pe(data, size);
  require(pe.ok() || !pe.error().empty());
  if (!pe.headers_ok()) return;
  pe::codeview_rsds id;
  build_id_of(pe, &id);
  require(pe.sections().size() <= pe_file::max_sections);
  uint64_t names = 0;
  for (const pe_section& s : pe.sections()) {
    if (s.raw_size) require(uint64_t{s.raw_offset} + s.raw_size <= size);
    // Every read the parser allows, at the section's edges and across them.
    const uint64_t extent = s.virtual_size ? s.virtual_size : s.raw_size;
    for (uint64_t off : {uint64_t{0}, extent / 2, extent ? extent - 1 : 0, extent, extent + 1}) {
      if (uint64_t{s.rva} + off > UINT32_MAX) continue;
      const uint32_t rva = static_cast<uint32_t>(s.rva + off);
      for (uint64_t length : {uint64_t{1}, uint64_t{7}, uint64_t{4096}, uint64_t{UINT32_MAX} + 1})
        check_in_input(pe.at(rva, length), length, data, size);
      std::string text;
      if (pe.text_at(rva, &text)) {
        require(text.size() < pe_file::max_name);
        check_in_input(pe.at(rva, text.size() + 1), text.size() + 1, data, size);
      }
    }
  }
  const file_version_info version = version_of(pe);
  require(version.state == version_found::found || (!version.major && !version.minor && !version.build &&
                                                    !version.revision && version_text(version).empty()));
  if (!pe.ok()) return;
  for (const pe_export& e : pe.exports()) require(e.name.size() < pe_file::max_name), names += e.name.size() + 1;
  for (const pe_import& i : pe.imports()) require(i.name.size() < pe_file::max_name && i.dll.size() < pe_file::max_name);
  for (const std::string& d : pe.import_dlls()) names += d.size() + 1;
  require(pe.exports().size() <= pe_file::max_entries && pe.imports().size() <= pe_file::max_entries);
  require(pe.highlow_relocations().size() <= pe_file::max_relocations);
  require(names <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_parse(data, size);
  std::vector<uint8_t> mapped(data, data + size);
  std::vector<mapped_section> sections;
  if (describe_mapping(mapped, 0x10000000, &sections)) {
    for (const mapped_section& s : sections) require(uint64_t{s.rva} + s.bytes <= mapped.size());
    check_parse(mapped.data(), mapped.size());
  }
  return 0;
}
