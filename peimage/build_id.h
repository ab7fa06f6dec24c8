// The build id a PE image carries: the CodeView record (RSDS, a 16-byte
// identifier and an age) that its debug directory points to, which objcopy
// keeps in a stripped image and in its debug file. Read through the
// parser, from a file or from a mapped copy that describe_mapping has made
// readable. Platform-free, like the parser.
#pragma once
#include <cstdint>
#include <cstring>
#include "peimage/pe_file.h"

// False when the image has none among its debug directory's first entries.
inline bool build_id_of(const pe_file& pe, pe::codeview_rsds* out) {
  constexpr uint64_t most_entries = 16;
  const pe::data_directory d = pe.directory(pe::directory_debug);
  for (uint64_t i = 0; i < most_entries && (i + 1) * sizeof(pe::debug_directory) <= d.size; ++i) {
    const uint64_t at = uint64_t{d.rva} + i * sizeof(pe::debug_directory);
    const uint8_t* bytes = at <= UINT32_MAX ? pe.at(static_cast<uint32_t>(at), sizeof(pe::debug_directory)) : nullptr;
    if (!bytes) return false;
    pe::debug_directory entry;
    memcpy(&entry, bytes, sizeof entry);
    if (entry.type != pe::debug_codeview || entry.size_of_data < sizeof(pe::codeview_rsds)) continue;
    const uint8_t* record = pe.at(entry.rva, sizeof(pe::codeview_rsds));
    if (!record) continue;
    memcpy(out, record, sizeof *out);
    if (memcmp(out->signature, "RSDS", 4) == 0) return true;
  }
  return false;
}
