// Parsing a PE image file: see pe_file.h. Every value read from the file is
// widened to 64 bits before it takes part in a sum or a product, so no
// offset or size can wrap; multi-byte values are copied out, never read
// through a cast pointer (the file's offsets need not be aligned).
#include "peimage/pe_file.h"
#include <cstring>

namespace {

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Where a section's bytes end in memory: its virtual size, or for a linker
// that leaves that 0, its stored size.
uint64_t extent_of(const pe_section& s) { return s.virtual_size ? s.virtual_size : s.raw_size; }

// How many of a section's bytes the file holds and the image maps.
uint64_t readable_of(const pe_section& s) { return extent_of(s) < s.raw_size ? extent_of(s) : s.raw_size; }

std::string section_word(size_t index) { return "section " + std::to_string(index + 1); }

}  // namespace

pe_file::pe_file(const uint8_t* data, size_t size) : data_(data), size_(size), name_budget_(size) {
  if (size_ > max_file_size) {
    fail("the file is larger than " + std::to_string(max_file_size >> 20) + " MB");
    return;
  }
  if (!parse_headers()) return;
  headers_ok_ = true;
  // Of a 64-bit image only the exports: what it declares, such as a version record.
  if (is_pe32_plus()) parse_exports();
  if (!is_pe32()) return;
  if (parse_exports() && parse_imports() && parse_relocations()) parse_tls();
}

bool pe_file::fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  return false;
}

pe::data_directory pe_file::directory(unsigned index) const {
  if ((!is_pe32() && !is_pe32_plus()) || index >= pe::directory_count || index >= optional_.number_of_rva_and_sizes)
    return {0, 0};
  return optional_.directory[index];
}

bool pe_file::parse_headers() {
  pe::dos_header dos;
  if (size_ < sizeof dos) return fail("no PE image (shorter than a DOS header)");
  memcpy(&dos, data_, sizeof dos);
  if (dos.magic != pe::dos_magic) return fail("no PE image (no MZ signature)");
  const uint64_t nt = dos.nt_offset;
  if (nt + 4 + sizeof file_ > size_) return fail("no PE image (the PE header lies past the end of the file)");
  if (memcmp(data_ + nt, "PE\0\0", 4) != 0) return fail("no PE image (no PE signature)");
  memcpy(&file_, data_ + nt + 4, sizeof file_);
  const uint64_t optional_at = nt + 4 + sizeof file_;
  if (optional_at + file_.size_of_optional_header > size_)
    return fail("the optional header lies past the end of the file");
  memcpy(&optional_, data_ + optional_at,
         file_.size_of_optional_header < sizeof optional_ ? file_.size_of_optional_header : sizeof optional_);
  if (optional_.magic == pe::pe32_plus_magic) {
    // A 64-bit image: its magic, and its data directories, which lie 16
    // bytes further on (the 64-bit image base and stack and heap sizes).
    optional_ = {};
    optional_.magic = pe::pe32_plus_magic;
    const uint64_t count_at = offsetof(pe::optional_header32, number_of_rva_and_sizes) + 16;
    const uint64_t directories_at = offsetof(pe::optional_header32, directory) + 16;
    if (file_.size_of_optional_header >= directories_at) {
      optional_.number_of_rva_and_sizes = load32(data_ + optional_at + count_at);
      const uint64_t stored = (file_.size_of_optional_header - directories_at) / sizeof(pe::data_directory);
      for (unsigned i = 0; i < pe::directory_count && i < stored && i < optional_.number_of_rva_and_sizes; ++i)
        memcpy(&optional_.directory[i], data_ + optional_at + directories_at + i * sizeof(pe::data_directory),
               sizeof(pe::data_directory));
    }
  } else if (optional_.magic != pe::pe32_magic) {
    // Only the magic of another layout is known here.
    const uint16_t magic = optional_.magic;
    optional_ = {};
    optional_.magic = magic;
  } else if (file_.size_of_optional_header < offsetof(pe::optional_header32, directory)) {
    return fail("the optional header is shorter than a PE32 one");
  } else {
    // Directories past the header's count, or past its stored size, are absent.
    const uint64_t stored = (file_.size_of_optional_header - offsetof(pe::optional_header32, directory)) /
                            sizeof(pe::data_directory);
    for (unsigned i = 0; i < pe::directory_count; ++i)
      if (i >= stored || i >= optional_.number_of_rva_and_sizes) optional_.directory[i] = {0, 0};
  }

  const uint64_t table_at = optional_at + file_.size_of_optional_header;
  if (file_.number_of_sections > max_sections)
    return fail("more than " + std::to_string(max_sections) + " sections");
  if (table_at + uint64_t{file_.number_of_sections} * sizeof(pe::section_header) > size_)
    return fail("the section table lies past the end of the file");
  uint64_t previous_end = 0;
  for (unsigned i = 0; i < file_.number_of_sections; ++i) {
    pe::section_header h;
    memcpy(&h, data_ + table_at + uint64_t{i} * sizeof h, sizeof h);
    static const uint8_t zeros[8] = {};
    char name[9] = {};
    memcpy(name, h.name, 8);
    const pe_section s = {name, memcmp(h.name, zeros, 8) == 0, h.rva, h.virtual_size,
                          h.raw_size, h.raw_offset, h.characteristics};
    if (s.raw_size && uint64_t{s.raw_offset} + s.raw_size > size_)
      return fail(section_word(i) + "'s stored bytes lie past the end of the file");
    if (uint64_t{s.rva} + extent_of(s) > (uint64_t{1} << 32)) return fail(section_word(i) + " ends past 4 GB");
    if (s.rva < previous_end) return fail(section_word(i) + " overlaps the one before it");
    previous_end = uint64_t{s.rva} + extent_of(s);
    sections_.push_back(s);
  }
  return true;
}

const uint8_t* pe_file::at(uint32_t rva, uint64_t length) const {
  for (const pe_section& s : sections_) {
    if (rva < s.rva || rva - s.rva >= extent_of(s)) continue;
    const uint64_t off = rva - s.rva;
    if (off + length > readable_of(s)) return nullptr;
    return data_ + s.raw_offset + off;
  }
  return nullptr;
}

bool pe_file::text_at(uint32_t rva, std::string* out) const {
  for (const pe_section& s : sections_) {
    if (rva < s.rva || rva - s.rva >= extent_of(s)) continue;
    const uint64_t off = rva - s.rva;
    if (off >= readable_of(s)) return false;
    uint64_t room = readable_of(s) - off;
    if (room > max_name) room = max_name;
    const uint8_t* p = data_ + s.raw_offset + off;
    const void* end = memchr(p, 0, static_cast<size_t>(room));
    if (!end) return false;
    out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(static_cast<const uint8_t*>(end) - p));
    return true;
  }
  return false;
}

// A name the parser keeps: it must end in its section within max_name bytes,
// and all names kept together may take no more bytes than the file has, so
// that no table of names pointing at one long text can blow up.
bool pe_file::name_at(uint32_t rva, const char* what, std::string* out) {
  if (!text_at(rva, out))
    return fail(std::string(what) + " does not end inside its section within " + std::to_string(max_name) +
                " bytes");
  if (out->size() + 1 > name_budget_) return fail("the names together are longer than the file");
  name_budget_ -= out->size() + 1;
  return true;
}

bool pe_file::parse_exports() {
  const pe::data_directory d = directory(pe::directory_export);
  if (!d.rva) return true;
  const uint8_t* p = at(d.rva, sizeof(pe::export_directory));
  if (!p) return fail("the export directory lies outside the sections");
  if (d.size < sizeof(pe::export_directory)) return fail("the export directory is shorter than its header");
  pe::export_directory dir;
  memcpy(&dir, p, sizeof dir);
  if (dir.function_count > max_entries) return fail("the export directory counts more than 65536 functions");
  if (dir.name_count > max_entries) return fail("the export directory counts more than 65536 names");
  if (dir.name && !name_at(dir.name, "the export directory's DLL name", &export_dll_name_)) return false;
  // The three tables lie inside the directory (which ends where the last name does).
  const auto table = [&](uint32_t rva, uint64_t length, const char* what) -> const uint8_t* {
    if (!length) return nullptr;
    if (rva < d.rva || rva - d.rva + length > d.size) {
      fail(std::string(what) + " lies outside the export directory");
      return nullptr;
    }
    const uint8_t* p = at(rva, length);
    if (!p) fail(std::string(what) + " lies outside the sections");
    return p;
  };
  const uint8_t* functions = table(dir.functions, uint64_t{4} * dir.function_count, "the export address table");
  const uint8_t* names = table(dir.names, uint64_t{4} * dir.name_count, "the export name table");
  const uint8_t* ordinals = table(dir.name_ordinals, uint64_t{2} * dir.name_count, "the export ordinal table");
  if (!ok()) return false;
  for (uint32_t i = 0; i < dir.name_count; ++i) {
    const uint16_t index = load16(ordinals + 2 * uint64_t{i});
    if (index >= dir.function_count) return fail("an export's ordinal lies past the export address table");
    pe_export e = {std::string(), dir.base + index, load32(functions + 4 * uint64_t{index})};
    if (!name_at(load32(names + 4 * uint64_t{i}), "an export name", &e.name)) return false;
    exports_.push_back(std::move(e));
  }
  return true;
}

bool pe_file::parse_imports() {
  const pe::data_directory d = directory(pe::directory_import);
  if (!d.rva) return true;
  // The descriptors end with an all-zero one, inside the directory.
  for (uint64_t at_descriptor = 0;; at_descriptor += sizeof(pe::import_descriptor)) {
    if (at_descriptor + sizeof(pe::import_descriptor) > d.size)
      return fail("the import directory does not end inside its size");
    const uint64_t rva = d.rva + at_descriptor;
    const uint8_t* p = rva < (uint64_t{1} << 32) ? at(static_cast<uint32_t>(rva), sizeof(pe::import_descriptor)) : nullptr;
    if (!p) return fail("the import directory lies outside the sections");
    pe::import_descriptor imp;
    memcpy(&imp, p, sizeof imp);
    if (!imp.name) return true;
    std::string dll;
    if (!name_at(imp.name, "an imported DLL's name", &dll)) return false;
    import_dlls_.push_back(dll);
    // The loader reads the lookup table and writes the address table beside
    // it, entry for entry: both must lie in the sections.
    const uint32_t table = imp.original_first_thunk ? imp.original_first_thunk : imp.first_thunk;
    for (uint64_t n = 0;; ++n) {
      const uint8_t* entry = table + 4 * n < (uint64_t{1} << 32) ? at(static_cast<uint32_t>(table + 4 * n), 4) : nullptr;
      if (!entry) return fail("an import lookup table does not end inside its section");
      const uint32_t v = load32(entry);
      if (!v) break;
      if (imp.first_thunk + 4 * n >= (uint64_t{1} << 32) || !at(static_cast<uint32_t>(imp.first_thunk + 4 * n), 4))
        return fail("an import address table lies outside the sections");
      if (imports_.size() >= max_entries) return fail("more than 65536 imports");
      pe_import i = {dll, std::string()};
      if (v & pe::import_by_ordinal) {
        i.name = "#" + std::to_string(v & 0xFFFF);
      } else if (!at(v, 2) || !name_at(v + 2, "an imported function's name", &i.name)) {
        return fail("an imported function's name lies outside the sections");
      }
      if (dll.size() + 1 > name_budget_) return fail("the names together are longer than the file");
      name_budget_ -= dll.size() + 1;
      imports_.push_back(std::move(i));
    }
  }
}

bool pe_file::parse_relocations() {
  const pe::data_directory d = directory(pe::directory_basereloc);
  if (!d.rva) return true;
  const uint8_t* p = at(d.rva, d.size);
  if (!p) return fail("the base relocation directory lies outside the sections");
  for (uint64_t off = 0; off + sizeof(pe::base_relocation) <= d.size;) {
    pe::base_relocation block;
    memcpy(&block, p + off, sizeof block);
    if (block.size < sizeof block || block.size > d.size - off)
      return fail("a base relocation block's size does not fit its directory");
    for (uint64_t e = sizeof block; e + 2 <= block.size; e += 2) {
      const uint16_t entry = load16(p + off + e);
      if ((entry >> 12) != pe::reloc_highlow) continue;
      if (relocations_.size() >= max_relocations) return fail("more than 1048576 base relocations");
      relocations_.insert(block.rva + (entry & 0xFFFu));
    }
    off += block.size;
  }
  return true;
}

// The loader reads and writes through the TLS directory's addresses at
// load: each must be 0 or lie in the image's sections, the callbacks' list
// must end inside its section, and each callback lie in the image.
bool pe_file::parse_tls() {
  const pe::data_directory d = directory(pe::directory_tls);
  if (!d.rva) return true;
  const uint8_t* p = at(d.rva, sizeof(pe::tls_directory32));
  if (!p) return fail("the TLS directory lies outside the sections");
  pe::tls_directory32 tls;
  memcpy(&tls, p, sizeof tls);
  const uint64_t base = optional_.image_base;
  // In one section's extent in memory (uninitialised data included).
  const auto inside = [&](uint64_t va, uint64_t length) {
    if (va < base) return false;
    for (const pe_section& s : sections_)
      if (va - base >= s.rva && va - base - s.rva + length <= extent_of(s)) return true;
    return false;
  };
  if ((tls.start_of_raw_data || tls.end_of_raw_data) &&
      (tls.end_of_raw_data < tls.start_of_raw_data || !inside(tls.start_of_raw_data, uint64_t{tls.end_of_raw_data} - tls.start_of_raw_data)))
    return fail("the TLS directory's data lies outside the sections");
  if (tls.address_of_index && !inside(tls.address_of_index, 4)) return fail("the TLS directory's index lies outside the sections");
  if (!tls.address_of_callbacks) return true;
  for (uint64_t n = 0;; ++n) {
    const uint64_t entry = tls.address_of_callbacks + 4 * n;  // the list is read from the file's bytes
    const uint8_t* stored = entry >= base && entry - base < (uint64_t{1} << 32) ? at(static_cast<uint32_t>(entry - base), 4) : nullptr;
    if (n >= max_entries || !stored) return fail("the TLS callbacks do not end inside their section");
    const uint32_t callback = load32(stored);
    if (!callback) return true;
    if (!inside(callback, 1)) return fail("a TLS callback lies outside the sections");
  }
}
