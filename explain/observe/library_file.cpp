// A library file's facts: see library_file.h.
#include "explain/observe/library_file.h"
#include "binding/runtime_interface.h"
#include "explain/host/paths.h"
#include "explain/text/encoding.h"
#include "peimage/pe_view.h"

namespace {

// Whether the image maps bytes at rva (stored, or zeros past a section's stored part).
bool mapped(const pe_file& pe, uint64_t rva) {
  for (const pe_section& s : pe.sections()) {
    // A section without a virtual size is measured by its stored size. The sums are 64-bit so that
    // they cannot wrap: a section at 0x1000 of 0x200 bytes covers 0x1000 to 0x11FF.
    const uint64_t extent = s.virtual_size ? s.virtual_size : s.raw_size;
    if (rva >= s.rva && rva < s.rva + extent) return true;
  }
  return false;
}

image_kind kind_of(const pe_file& pe, uint16_t* machine) {
  if (!pe.headers_ok()) return image_kind::not_pe;
  const pe::file_header& fh = pe.file_header();
  *machine = fh.machine;
  // The 64-bit test comes first, so a PE32+ image is wide whatever its machine field says. The DLL
  // flag is looked at only for 32-bit x86 images.
  if (fh.machine == pe::machine_amd64 || fh.machine == pe::machine_arm64 || pe.is_pe32_plus()) return image_kind::wide;
  if (fh.machine != pe::machine_i386) return image_kind::other_machine;
  if (!(fh.characteristics & pe::file_dll)) return image_kind::program;
  return image_kind::dll;
}

}  // namespace

library_file_facts library_facts_of(const std::string& path, const std::vector<uint8_t>& bytes) {
  library_file_facts f;
  f.path = path;
  f.exists = true;
  const pe_file pe(bytes);
  f.image = kind_of(pe, &f.machine);
  // Other kinds, a wide image among them, go on to have their exports and imports listed.
  if (f.image == image_kind::not_pe) return f;
  for (const pe_export& e : pe.exports()) {
    f.exports.push_back(utf8_of(e.name));
    if (e.name != version_record_export) continue;
    const auto byte_at = [&](uint32_t offset) -> const uint8_t* {
      // Added in 64 bits: an export at 0xFFFFFFFF plus an offset of 4 would wrap to 3 in 32 bits
      // and read unrelated bytes, while here it gives null.
      const uint64_t rva = uint64_t{e.rva} + offset;
      return rva < (uint64_t{1} << 32) ? pe.at(static_cast<uint32_t>(rva), 1) : nullptr;
    };
    const uint8_t* major = byte_at(version_record_major_offset);
    const uint8_t* minor = byte_at(version_record_minor_offset);
    if (major && minor) {
      f.record = version_record_kind::inside, f.major = *major, f.minor = *minor;
    } else if (mapped(pe, uint64_t{e.rva} + version_record_major_offset) &&
               mapped(pe, uint64_t{e.rva} + version_record_minor_offset)) {
      f.record = version_record_kind::inside;  // past the stored bytes: zeros
    } else {
      // The export's place is kept because there are no version bytes to give.
      f.record = version_record_kind::outside, f.record_rva = e.rva;
    }
  }
  for (const std::string& d : pe.import_dlls()) f.import_dlls.push_back(utf8_of(d));
  return f;
}

std::vector<std::pair<std::string, std::string>> imports_of(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file_checked(wide_of(path), &bytes, &why)) return out;
  const pe_file pe(bytes);
  // An unreadable file and a damaged image both give an empty list, the same as a file without
  // imports.
  if (!pe.ok()) return out;
  for (const pe_import& i : pe.imports()) out.emplace_back(utf8_of(i.dll), utf8_of(i.name));
  return out;
}

library_file_facts read_library_file(const std::string& path) {
  library_file_facts f;
  f.path = path;
  if (is_folder(path)) {
    f.is_folder = true;
    return f;
  }
  if (!is_file(path)) return f;
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file_checked(wide_of(path), &bytes, &why)) {
    // The file is there but its bytes are not to be had: image_of turns a non-empty unreadable_why
    // into image_kind::unreadable, apart from not_pe, which is for bytes that were read.
    f.exists = true, f.unreadable_why = why;
    return f;
  }
  return library_facts_of(path, bytes);
}
