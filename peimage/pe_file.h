// A 32-bit PE image file, parsed once: headers, sections, exports, imports,
// base relocations and the TLS directory (whose addresses the loader
// follows before any of the image's code runs). The bytes may be anything: every offset and length
// is checked in 64-bit arithmetic against the file before it is read, every
// walk is bounded by its directory and its section, names and counts are
// capped. A file that breaks a rule is refused as a whole, with one phrase
// saying what is wrong (error()). Platform-free: no Windows headers, so
// the parser is also built and fuzzed on the host.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>
#include "peimage/pe_format.h"

struct pe_section {
  std::string name;  // the 8-byte name field up to its first NUL
  bool name_field_zero;
  uint32_t rva, virtual_size, raw_size, raw_offset, characteristics;
};

struct pe_import {
  std::string dll;
  std::string name;  // "#<ordinal>" for an import by ordinal
};

struct pe_export {
  std::string name;
  uint32_t ordinal;
  uint32_t rva;
};

class pe_file {
 public:
  static constexpr uint64_t max_file_size = uint64_t{64} << 20;
  static constexpr unsigned max_sections = 96;         // the Windows loader's own limit
  static constexpr uint32_t max_name = 4096;           // bytes of a name, its NUL included
  static constexpr uint32_t max_entries = 65536;       // exports, or imports, of one image
  static constexpr uint32_t max_relocations = 1u << 20;

  // Parses the size bytes at data, which must outlive the view.
  pe_file(const uint8_t* data, size_t size);
  explicit pe_file(const std::vector<uint8_t>& bytes) : pe_file(bytes.data(), bytes.size()) {}
  pe_file(std::vector<uint8_t>&&) = delete;  // the view would outlive a temporary's bytes

  // The DOS header, the PE signature, the file header, the optional header
  // it announces and the section table are all in the file, and the
  // sections are sound.
  bool headers_ok() const { return headers_ok_; }
  // A 32-bit (PE32) optional header.
  bool is_pe32() const { return headers_ok_ && optional_.magic == pe::pe32_magic; }
  // A 64-bit (PE32+) one: of such an image only the data directories and
  // the exports are read.
  bool is_pe32_plus() const { return headers_ok_ && optional_.magic == pe::pe32_plus_magic; }
  // Headers and, for a PE32 image, exports, imports and relocations parsed
  // (for a PE32+ image, its exports).
  bool ok() const { return error_.empty(); }
  // Why not ok(), in a few words: "the export name table lies outside the sections".
  const std::string& error() const { return error_; }

  const pe::file_header& file_header() const { return file_; }
  // The optional header as far as the file holds it, zeros beyond; only its
  // magic and its data directories are read from a 64-bit image's.
  const pe::optional_header32& optional_header() const { return optional_; }
  // A data directory; zeros when the header does not have it.
  pe::data_directory directory(unsigned index) const;

  const std::vector<pe_section>& sections() const { return sections_; }
  const std::vector<pe_export>& exports() const { return exports_; }
  const std::string& export_dll_name() const { return export_dll_name_; }
  const std::vector<std::string>& import_dlls() const { return import_dlls_; }
  // Every imported function, DLL by DLL in the order of the import table.
  const std::vector<pe_import>& imports() const { return imports_; }
  // RVAs of the 32-bit (high-low) base relocations.
  const std::set<uint32_t>& highlow_relocations() const { return relocations_; }

  // The length bytes at rva, when they all lie in one section's stored
  // bytes within its size in memory; else null.
  const uint8_t* at(uint32_t rva, uint64_t length = 1) const;
  // The NUL-terminated text at rva, when it ends inside the same section
  // within max_name bytes.
  bool text_at(uint32_t rva, std::string* out) const;

 private:
  bool parse_headers();
  bool parse_exports();
  bool parse_imports();
  bool parse_relocations();
  bool parse_tls();
  bool fail(const std::string& why);
  bool name_at(uint32_t rva, const char* what, std::string* out);

  const uint8_t* data_;
  uint64_t size_;
  bool headers_ok_ = false;
  std::string error_;
  uint64_t name_budget_;  // bytes all names together may still take: the file's size at first
  pe::file_header file_ = {};
  pe::optional_header32 optional_ = {};
  std::vector<pe_section> sections_;
  std::vector<pe_export> exports_;
  std::string export_dll_name_;
  std::vector<std::string> import_dlls_;
  std::vector<pe_import> imports_;
  std::set<uint32_t> relocations_;
};
