// What the post-link steps and the package checks read of a PE image beyond
// the parser's own structures (peimage/pe_format.h): where the headers lie
// in the file, a section's long name and the COFF symbols, and the image
// checksum (the debug directory and its CodeView record are the parser's,
// peimage/build_id.h reads them). Platform-free, like the parser: the
// shipping tools run on the build machine; the package test checks the
// records against the system's headers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "peimage/pe_file.h"

namespace pe {

constexpr uint16_t dll_dynamic_base = 0x0040, dll_nx_compat = 0x0100, dll_no_seh = 0x0400,
                   dll_terminal_server_aware = 0x8000;
constexpr uint32_t scn_code = 0x20, scn_initialized_data = 0x40, scn_uninitialized_data = 0x80,
                   scn_discardable = 0x02000000;

// Where the headers lie in the file; all 0 when the parser refused them.
struct header_offsets {
  uint64_t nt = 0;              // "PE\0\0"
  uint64_t file_header = 0;
  uint64_t optional_header = 0;
  uint64_t section_table = 0;   // the first section header
};

inline header_offsets headers_of(const pe_file& pe, const uint8_t* data, size_t size) {
  header_offsets h;
  if (!pe.headers_ok() || size < sizeof(dos_header)) return h;
  uint32_t nt;
  memcpy(&nt, data + offsetof(dos_header, nt_offset), 4);
  h.nt = nt;
  h.file_header = h.nt + 4;
  h.optional_header = h.file_header + sizeof(file_header);
  h.section_table = h.optional_header + pe.file_header().size_of_optional_header;
  return h;
}

// The COFF symbol table that an unstripped image and a debug file keep
// behind their sections: records of 18 bytes, each followed by as many
// auxiliary records as its last byte says, then the string table.
constexpr uint64_t coff_symbol_size = 18;
constexpr uint64_t coff_symbol_value = 8, coff_symbol_section = 12, coff_symbol_aux_count = 17;

// The text at offset into the string table, up to its NUL (at most
// pe_file::max_name bytes); false when the image has no symbols or the
// offset lies beyond the file.
inline bool coff_string(const pe_file& pe, const uint8_t* data, size_t size, uint64_t offset, std::string* out) {
  const file_header& f = pe.file_header();
  const uint64_t at = uint64_t{f.pointer_to_symbol_table} + coff_symbol_size * f.number_of_symbols + offset;
  if (!f.pointer_to_symbol_table || at >= size) return false;
  const char* text = reinterpret_cast<const char*>(data + at);
  const size_t most = static_cast<size_t>(size - at) < pe_file::max_name ? static_cast<size_t>(size - at)
                                                                          : pe_file::max_name;
  out->assign(text, strnlen(text, most));
  return true;
}

// A section's name: a long one is "/<decimal offset>" into the string table.
inline std::string full_section_name(const pe_file& pe, const pe_section& s, const uint8_t* data, size_t size) {
  if (s.name.size() < 2 || s.name[0] != '/') return s.name;
  uint64_t offset = 0;
  for (size_t i = 1; i < s.name.size(); ++i) {
    if (s.name[i] < '0' || s.name[i] > '9') return s.name;
    offset = offset * 10 + static_cast<uint64_t>(s.name[i] - '0');
  }
  std::string name;
  return coff_string(pe, data, size, offset, &name) ? name : s.name;
}

// The RVA of the first COFF symbol named `wanted` that lies in a section
// (its value counts from the start of the section it numbers, from 1);
// false when there is none, or the table does not lie in the file.
inline bool symbol_rva(const pe_file& pe, const uint8_t* data, size_t size, const std::string& wanted, uint32_t* rva) {
  const file_header& f = pe.file_header();
  const uint64_t table = f.pointer_to_symbol_table, count = f.number_of_symbols;
  if (!table || table + coff_symbol_size * count > size) return false;
  for (uint64_t i = 0; i < count; i += 1 + data[table + coff_symbol_size * i + coff_symbol_aux_count]) {
    const uint8_t* record = data + table + coff_symbol_size * i;
    uint32_t short_name, long_name, value;
    int16_t section;
    memcpy(&short_name, record, 4);
    memcpy(&long_name, record + 4, 4);
    memcpy(&value, record + coff_symbol_value, 4);
    memcpy(&section, record + coff_symbol_section, 2);
    std::string name;
    if (short_name) {
      name.assign(reinterpret_cast<const char*>(record), strnlen(reinterpret_cast<const char*>(record), 8));
    } else if (!coff_string(pe, data, size, long_name, &name)) {
      continue;
    }
    if (name != wanted || section < 1 || static_cast<size_t>(section) > pe.sections().size()) continue;
    const uint64_t at = uint64_t{pe.sections()[static_cast<size_t>(section) - 1].rva} + value;
    if (at > UINT32_MAX) continue;
    *rva = static_cast<uint32_t>(at);
    return true;
  }
  return false;
}

// The image checksum of the optional header: the file summed as 16-bit
// little-endian words with carries folded back in, the checksum field
// counted as 0, plus the file's length. The loader checks it only for
// drivers and boot-time DLLs; tools that read it expect it to be right.
inline uint32_t image_checksum(const uint8_t* data, size_t size, uint64_t checksum_at) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < size; i += 2) {
    uint32_t word = data[i] | (i + 1 < size ? data[i + 1] << 8 : 0);
    if (i >= checksum_at && i < checksum_at + 4) word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + size);
}

}  // namespace pe
