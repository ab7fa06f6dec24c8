// Reading the version resource: see pe_version.h. Every read goes through
// pe_file::at, which hands out only bytes the image's sections store; the
// walk takes one entry on each of the tree's three levels (type, number,
// language), so it is bounded however the directories point.
#include "peimage/pe_version.h"
#include <cstring>

namespace {

// VS_VERSIONINFO: its length, its value's length and its type (16-bit
// words), the key L"VS_VERSION_INFO" with its NUL, padding to a 4-byte
// boundary, then the value.
constexpr char16_t version_key[] = u"VS_VERSION_INFO";
constexpr uint32_t version_key_at = 6;
constexpr uint32_t version_value_at = (version_key_at + sizeof version_key + 3) & ~3u;
// VS_FIXEDFILEINFO: its signature, its structure version, then the file
// version, most significant word first; 13 words in all.
constexpr uint32_t fixed_signature = 0xFEEF04BD;
constexpr uint32_t fixed_info_size = 52;
constexpr uint32_t fixed_file_version_at = 8;

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The entry of the directory at `offset` (into the tree at `root`) whose
// number is `id`, or its first entry when `id` is 0; false when the
// directory does not lie in the image or holds no such entry.
bool entry_of(const pe_file& pe, uint32_t root, uint32_t offset, uint32_t id, pe::resource_entry* out) {
  const uint64_t at = uint64_t{root} + offset;
  if (at > UINT32_MAX) return false;
  const uint8_t* p = pe.at(static_cast<uint32_t>(at), sizeof(pe::resource_directory));
  if (!p) return false;
  pe::resource_directory d;
  memcpy(&d, p, sizeof d);
  const uint64_t count = uint64_t{d.named_count} + d.id_count;
  const uint8_t* entries = pe.at(static_cast<uint32_t>(at), sizeof d + count * sizeof(pe::resource_entry));
  if (!entries) return false;
  for (uint64_t i = 0; i < count; ++i) {
    memcpy(out, entries + sizeof d + i * sizeof *out, sizeof *out);
    if (id == 0 || (!(out->name & pe::resource_subdirectory) && out->name == id)) return true;
  }
  return false;
}

}  // namespace

file_version_info version_of(const pe_file& pe) {
  file_version_info v;
  if (!pe.headers_ok() || !pe.is_pe32()) return v;
  const uint32_t root = pe.directory(pe::directory_resource).rva;
  if (!root) return v;
  // Type, then number, then language; the first two lead to directories.
  pe::resource_entry type, number, language;
  if (!entry_of(pe, root, 0, pe::resource_type_version, &type)) return v;
  v.state = version_found::damaged;  // there is one: from here on, what breaks is damage
  if (!(type.offset & pe::resource_subdirectory) ||
      !entry_of(pe, root, type.offset & ~pe::resource_subdirectory, pe::resource_version_info, &number)) {
    v.state = version_found::none;  // no resource numbered VS_VERSION_INFO: not one the system reads
    return v;
  }
  if (!(number.offset & pe::resource_subdirectory) ||
      !entry_of(pe, root, number.offset & ~pe::resource_subdirectory, 0, &language) ||
      (language.offset & pe::resource_subdirectory))
    return v;
  const uint64_t data_at = uint64_t{root} + language.offset;
  const uint8_t* d = data_at <= UINT32_MAX ? pe.at(static_cast<uint32_t>(data_at), sizeof(pe::resource_data_entry)) : nullptr;
  if (!d) return v;
  pe::resource_data_entry data;
  memcpy(&data, d, sizeof data);
  if (data.size > largest_version_resource) return v;
  const uint8_t* block = pe.at(data.rva, data.size);
  if (!block) return v;
  v.state = version_found::none;
  // The block's own length and its value's must fit what the resource holds.
  if (data.size < version_value_at + fixed_info_size) return v;
  const uint16_t length = static_cast<uint16_t>(block[0] | block[1] << 8);
  const uint16_t value_length = static_cast<uint16_t>(block[2] | block[3] << 8);
  if (length > data.size || length < version_value_at + fixed_info_size || value_length < fixed_info_size) return v;
  for (size_t i = 0; i < sizeof version_key / sizeof version_key[0]; ++i)
    if ((block[version_key_at + 2 * i] | block[version_key_at + 2 * i + 1] << 8) != version_key[i]) return v;
  const uint8_t* fixed = block + version_value_at;
  if (load32(fixed) != fixed_signature) return v;
  const uint32_t high = load32(fixed + fixed_file_version_at), low = load32(fixed + fixed_file_version_at + 4);
  v.state = version_found::found;
  v.major = static_cast<uint16_t>(high >> 16), v.minor = static_cast<uint16_t>(high);
  v.build = static_cast<uint16_t>(low >> 16), v.revision = static_cast<uint16_t>(low);
  return v;
}

std::string version_text(const file_version_info& v) {
  if (v.state != version_found::found) return "";
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
         std::to_string(v.revision);
}
