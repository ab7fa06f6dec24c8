// compare_files A B: whether two builds of a shipped file are the same
// bytes, and where they are not. Prints nothing and exits 0 when they are
// equal; otherwise one line: how many bytes differ and where the first one
// lies, named as a reader of the file format would name it (a PE header
// field, a section header, a section's contents, the debug directory, the
// COFF symbols; a zip entry's header field or data; a line of text),
// followed by both files' bytes around it. Exit code 1: they differ; 2: bad
// use or a file that cannot be read. Both files may hold anything: every
// offset read from them is checked against their size.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include "shipping/image_layout.h"

namespace {

// One named byte range of a header: offset counts from the start of its structure, not of the
// file, so callers subtract the structure's place before they look a byte up.
struct field {
  uint64_t offset, size;
  const char* name;
};

// Takes offset and size from the structure itself, so the tables below follow its layout; only the
// printed name is typed by hand.
#define FIELD(type, member, name) {offsetof(type, member), sizeof(type::member), name}
const field file_header_fields[] = {
    FIELD(pe::file_header, machine, "Machine"),
    FIELD(pe::file_header, number_of_sections, "NumberOfSections"),
    FIELD(pe::file_header, time_date_stamp, "TimeDateStamp"),
    FIELD(pe::file_header, pointer_to_symbol_table, "PointerToSymbolTable"),
    FIELD(pe::file_header, number_of_symbols, "NumberOfSymbols"),
    FIELD(pe::file_header, size_of_optional_header, "SizeOfOptionalHeader"),
    FIELD(pe::file_header, characteristics, "Characteristics"),
};
// Stops before the data directories: place_in_image handles those itself, by index, before it
// consults this table.
const field optional_header_fields[] = {
    FIELD(pe::optional_header32, magic, "Magic"),
    FIELD(pe::optional_header32, major_linker_version, "MajorLinkerVersion"),
    FIELD(pe::optional_header32, minor_linker_version, "MinorLinkerVersion"),
    FIELD(pe::optional_header32, size_of_code, "SizeOfCode"),
    FIELD(pe::optional_header32, size_of_initialized_data, "SizeOfInitializedData"),
    FIELD(pe::optional_header32, size_of_uninitialized_data, "SizeOfUninitializedData"),
    FIELD(pe::optional_header32, address_of_entry_point, "AddressOfEntryPoint"),
    FIELD(pe::optional_header32, base_of_code, "BaseOfCode"),
    FIELD(pe::optional_header32, base_of_data, "BaseOfData"),
    FIELD(pe::optional_header32, image_base, "ImageBase"),
    FIELD(pe::optional_header32, section_alignment, "SectionAlignment"),
    FIELD(pe::optional_header32, file_alignment, "FileAlignment"),
    FIELD(pe::optional_header32, major_os_version, "MajorOperatingSystemVersion"),
    FIELD(pe::optional_header32, minor_os_version, "MinorOperatingSystemVersion"),
    FIELD(pe::optional_header32, major_image_version, "MajorImageVersion"),
    FIELD(pe::optional_header32, minor_image_version, "MinorImageVersion"),
    FIELD(pe::optional_header32, major_subsystem_version, "MajorSubsystemVersion"),
    FIELD(pe::optional_header32, minor_subsystem_version, "MinorSubsystemVersion"),
    FIELD(pe::optional_header32, win32_version_value, "Win32VersionValue"),
    FIELD(pe::optional_header32, size_of_image, "SizeOfImage"),
    FIELD(pe::optional_header32, size_of_headers, "SizeOfHeaders"),
    FIELD(pe::optional_header32, checksum, "CheckSum"),
    FIELD(pe::optional_header32, subsystem, "Subsystem"),
    FIELD(pe::optional_header32, dll_characteristics, "DllCharacteristics"),
    FIELD(pe::optional_header32, size_of_stack_reserve, "SizeOfStackReserve"),
    FIELD(pe::optional_header32, size_of_stack_commit, "SizeOfStackCommit"),
    FIELD(pe::optional_header32, size_of_heap_reserve, "SizeOfHeapReserve"),
    FIELD(pe::optional_header32, size_of_heap_commit, "SizeOfHeapCommit"),
    FIELD(pe::optional_header32, loader_flags, "LoaderFlags"),
    FIELD(pe::optional_header32, number_of_rva_and_sizes, "NumberOfRvaAndSizes"),
};
const field section_header_fields[] = {
    FIELD(pe::section_header, name, "Name"),
    FIELD(pe::section_header, virtual_size, "VirtualSize"),
    FIELD(pe::section_header, rva, "VirtualAddress"),
    FIELD(pe::section_header, raw_size, "SizeOfRawData"),
    FIELD(pe::section_header, raw_offset, "PointerToRawData"),
    FIELD(pe::section_header, relocations_offset, "PointerToRelocations"),
    FIELD(pe::section_header, line_numbers_offset, "PointerToLinenumbers"),
    FIELD(pe::section_header, relocation_count, "NumberOfRelocations"),
    FIELD(pe::section_header, line_number_count, "NumberOfLinenumbers"),
    FIELD(pe::section_header, characteristics, "Characteristics"),
};
const field debug_directory_fields[] = {
    FIELD(pe::debug_directory, characteristics, "Characteristics"),
    FIELD(pe::debug_directory, time_date_stamp, "TimeDateStamp"),
    FIELD(pe::debug_directory, major_version, "MajorVersion"),
    FIELD(pe::debug_directory, minor_version, "MinorVersion"),
    FIELD(pe::debug_directory, type, "Type"),
    FIELD(pe::debug_directory, size_of_data, "SizeOfData"),
    FIELD(pe::debug_directory, rva, "AddressOfRawData"),
    FIELD(pe::debug_directory, raw_offset, "PointerToRawData"),
};
#undef FIELD
// Indexed by data directory number, so the order is fixed: entry 6 must stay "debug", the number
// pe::directory_debug uses.
const char* const directory_names[pe::directory_count] = {
    "export",    "import",       "resource", "exception",    "security",     "base relocation",
    "debug",     "architecture", "global pointer", "TLS",    "load configuration", "bound import",
    "import address table", "delay import", "CLR runtime", "reserved"};

// Finds the field whose half-open range holds offset, so any byte inside a field names it: in the
// file header, offset 5 falls in 4 to 7 and gives "TimeDateStamp". A byte that no field covers
// comes back as its bare offset, such as "+230", so the result is never empty.
template <size_t n>
std::string field_at(const field (&fields)[n], uint64_t offset) {
  for (const field& f : fields)
    if (offset >= f.offset && offset < f.offset + f.size) return f.name;
  return "+" + std::to_string(offset);
}

std::string hex(uint64_t v) {
  // The longest result is "0x", 16 digits and the NUL, 19 characters in all.
  char text[24];
  snprintf(text, sizeof text, "0x%" PRIx64, v);
  return text;
}

// Reads a little-endian word at any alignment, on a little-endian host. A word that does not fit
// wholly inside the file reads as 0, which lets the callers follow offsets taken from the file
// without a check of their own.
uint32_t load32(const std::vector<uint8_t>& b, uint64_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}

// The 16-bit counterpart of load32, with the same answer of 0 past the end.
uint16_t load16(const std::vector<uint8_t>& b, uint64_t at) {
  uint16_t v = 0;
  if (at + 2 <= b.size()) memcpy(&v, b.data() + at, 2);
  return v;
}

// The place of byte `at` in a PE image; empty when the file is no image.
std::string place_in_image(const std::vector<uint8_t>& b, uint64_t at) {
  const pe_file pe(b);
  // The tables describe the 32-bit optional header, so any other file gets the empty answer, and
  // main goes on to try it as a zip and then as text.
  if (!pe.headers_ok() || !pe.is_pe32()) return "";
  const pe::header_offsets h = pe::headers_of(pe, b.data(), b.size());
  const std::vector<pe_section>& sections = pe.sections();
  // From here to the end of the section table the tests go in ascending file order. Each checks
  // only the upper bound and relies on the ones before it for the lower, so they cannot be
  // reordered.
  if (at < sizeof(pe::dos_header)) return "DOS header";
  if (at < h.nt) return "DOS stub";
  if (at < h.file_header) return "PE signature";
  if (at < h.optional_header) return "file header: " + field_at(file_header_fields, at - h.file_header);
  if (at < h.section_table) {
    const uint64_t o = at - h.optional_header;
    // The upper bound keeps index below the number of directory names even when the file declares
    // a longer optional header; bytes beyond the structure fall through to field_at and print as
    // an offset.
    if (o >= offsetof(pe::optional_header32, directory) && o < sizeof(pe::optional_header32)) {
      // Each directory is an RVA and then a size, 4 bytes each. With d = 52, index is 52 / 8 = 6
      // and the remainder 4, so the byte belongs to the size of the debug directory.
      const uint64_t d = o - offsetof(pe::optional_header32, directory);
      const uint64_t index = d / sizeof(pe::data_directory);
      return "optional header: data directory " + std::to_string(index) + " (" + directory_names[index] + ") " +
             (d % sizeof(pe::data_directory) < 4 ? "RVA" : "size");
    }
    return "optional header: " + field_at(optional_header_fields, o);
  }
  const uint64_t table_end = h.section_table + sizeof(pe::section_header) * uint64_t{sections.size()};
  if (at < table_end) {
    // With 40-byte headers, a byte 85 into the table has index 2 and remainder 5: it is printed as
    // section header 3, field "Name". The printed number counts from 1, the index into sections
    // from 0.
    const uint64_t index = (at - h.section_table) / sizeof(pe::section_header);
    return "section header " + std::to_string(index + 1) + " (" +
           pe::full_section_name(pe, sections[index], b.data(), b.size()) + "): " +
           field_at(section_header_fields, (at - h.section_table) % sizeof(pe::section_header));
  }
  // The debug directory and the records its entries point to, wherever they lie.
  const pe::data_directory debug = pe.directory(pe::directory_debug);
  // This search comes before the one for section contents because the debug data usually lies
  // inside a section, and would otherwise be reported only as an offset in it.
  for (const pe_section& s : sections) {
    // The directory must lie wholly in the part of the section that the file stores, or it has no
    // file offset. The sums are 64-bit so that large values from the file cannot wrap round and
    // pass.
    if (debug.rva < s.rva || uint64_t{debug.rva} + debug.size > uint64_t{s.rva} + s.raw_size) continue;
    // Turns the RVA into a file offset: RVA 0x5010 in a section at RVA 0x5000 with raw offset
    // 0x3400 gives 0x3410.
    const uint64_t dir = uint64_t{s.raw_offset} + (debug.rva - s.rva);
    // Only whole 28-byte entries are visited: a size of 60 gives those at 0 and 28, and the last 4
    // bytes are ignored.
    for (uint64_t e = 0; e + sizeof(pe::debug_directory) <= debug.size; e += sizeof(pe::debug_directory)) {
      const std::string entry = "debug directory entry " + std::to_string(e / sizeof(pe::debug_directory) + 1);
      if (at >= dir + e && at < dir + e + sizeof(pe::debug_directory))
        return entry + ": " + field_at(debug_directory_fields, at - dir - e);
      // An entry beyond the end of the file reads as offset 0 and size 0, an empty range that
      // matches no byte.
      const uint64_t record = load32(b, dir + e + offsetof(pe::debug_directory, raw_offset));
      const uint64_t record_size = load32(b, dir + e + offsetof(pe::debug_directory, size_of_data));
      if (at >= record && at < record + record_size) {
        const uint64_t o = at - record;
        if (load32(b, dir + e + offsetof(pe::debug_directory, type)) != pe::debug_codeview)
          return entry + ": its data +" + std::to_string(o);
        // Offsets 0 to 3 are the signature, 4 to 19 the GUID, 20 to 23 the age, and the rest of
        // the record the file name.
        return entry + ": CodeView record: " +
               (o < offsetof(pe::codeview_rsds, guid)   ? "signature"
                : o < offsetof(pe::codeview_rsds, age)  ? "build id (GUID)"
                : o < sizeof(pe::codeview_rsds)         ? "age"
                                                        : "file name");
      }
    }
  }
  for (const pe_section& s : sections)
    if (s.raw_size && at >= s.raw_offset && at < uint64_t{s.raw_offset} + s.raw_size) {
      const std::string name = pe::full_section_name(pe, s, b.data(), b.size());
      if (name == ".gnu_debuglink") {
        const uint64_t o = at - s.raw_offset;
        // The name is sought no further than the section's stored bytes or the end of the file,
        // whichever comes first, since the NUL may be missing and raw_size may run past the end.
        const uint64_t name_end = strnlen(reinterpret_cast<const char*>(b.data() + s.raw_offset),
                                          s.raw_size < b.size() - s.raw_offset ? s.raw_size : b.size() - s.raw_offset);
        // The terminating NUL, at o == name_end, still counts as part of the name.
        return std::string("debug link: ") + (o <= name_end ? "file name" : "CRC of the debug file");
      }
      return "section " + (name.empty() ? std::string("(unnamed)") : name) + " +" + hex(at - s.raw_offset);
    }
  const pe::file_header& f = pe.file_header();
  // Has to follow the section search, since it claims every remaining byte from the symbol table
  // to the end of the file.
  if (f.pointer_to_symbol_table && at >= f.pointer_to_symbol_table) {
    // A symbol record takes 18 bytes and the string table follows the last one: a table at 0x1000
    // with 2 symbols puts the strings at 0x1024.
    const uint64_t strings = uint64_t{f.pointer_to_symbol_table} + 18 * uint64_t{f.number_of_symbols};
    return at < strings ? "COFF symbol table, symbol record " + std::to_string((at - f.pointer_to_symbol_table) / 18)
                        : "COFF string table +" + hex(at - strings);
  }
  return "outside every section (padding or appended data)";
}

// The place of byte `at` in a zip archive, found through its central
// directory (a local header may leave the sizes to a descriptor behind the
// data); empty when the file is no zip.
std::string place_in_zip(const std::vector<uint8_t>& b, uint64_t at) {
  // A zip is recognised by a local header signature in its first bytes. 22 is the size of an end
  // record without a comment; a shorter file would make the subtraction for end wrap.
  if (load32(b, 0) != 0x04034B50 || b.size() < 22) return "";
  static const field local_fields[] = {
      {0, 4, "signature"},   {4, 2, "version needed"},    {6, 2, "flags"},           {8, 2, "compression"},
      {10, 2, "modification time"}, {12, 2, "modification date"}, {14, 4, "CRC-32"}, {18, 4, "compressed size"},
      {22, 4, "size"},        {26, 2, "name length"},      {28, 2, "extra field length"}};
  static const field central_fields[] = {
      {0, 4, "signature"}, {4, 2, "version made by"}, {6, 2, "version needed"}, {8, 2, "flags"},
      {10, 2, "compression"}, {12, 2, "modification time"}, {14, 2, "modification date"}, {16, 4, "CRC-32"},
      {20, 4, "compressed size"}, {24, 4, "size"}, {28, 2, "name length"}, {30, 2, "extra field length"},
      {32, 2, "comment length"}, {34, 2, "disk number"}, {36, 2, "internal attributes"},
      {38, 4, "external attributes (mode)"}, {42, 4, "local header offset"}};
  // The end record: the last "PK\5\6" within a comment's reach of the end.
  uint64_t end = b.size() - 22;
  while (load32(b, end) != 0x06054B50) {
    // Gives up at the start of the file, before end could wrap below 0, or once the distance
    // exceeds what a 16-bit comment length allows.
    if (end == 0 || b.size() - end > 22 + 0xFFFF) return "no end of central directory found";
    --end;
  }
  // Takes in the archive comment behind the record too.
  if (at >= end) return "end of central directory";
  const uint64_t directory = load32(b, end + 16), entries = load16(b, end + 10);
  struct entry {
    std::string name;
    uint64_t local, stored, central;
  };
  std::vector<entry> list;
  uint64_t p = directory;
  // Stops at the first record that does not fit before the end record or lacks its signature, so a
  // false entry count cannot run the loop on.
  for (uint64_t i = 0; i < entries && p + 46 <= end && load32(b, p) == 0x02014B50; ++i) {
    const uint64_t name_length = load16(b, p + 28);
    // Three variable parts follow the 46 fixed bytes: a 9-byte name with no extra field or comment
    // makes the record 55 bytes long.
    const uint64_t length = 46 + name_length + load16(b, p + 30) + load16(b, p + 32);
    // A name that would run past the end record is left empty rather than read.
    list.push_back({std::string(reinterpret_cast<const char*>(b.data() + p + 46),
                                static_cast<size_t>(p + 46 + name_length <= end ? name_length : 0)),
                    load32(b, p + 42), load32(b, p + 20), p});
    if (at >= p && at < p + length)
      return "central directory, entry \"" + list.back().name + "\": " +
             (at - p < 46 ? field_at(central_fields, at - p) : std::string("name, extra field or comment"));
    p += length;
  }
  // Reached for directory bytes that no record read above covers. Past this line, at lies before
  // the directory, and list holds every record the loop accepted.
  if (at >= directory) return "central directory";
  // Picks the entry with the greatest local offset not above at, whatever order the directory
  // lists them in: with headers at 0, 100 and 250, byte 180 belongs to the one at 100.
  const entry* in = nullptr;
  for (const entry& e : list)
    if (e.local <= at && (!in || e.local > in->local)) in = &e;
  if (!in) return "before the first entry";
  // The name and extra lengths come from the local header, whose extra field can differ in length
  // from the central one; the compressed size comes from the central directory. A header at 100
  // with a 9-byte name and no extra field has its data at 139.
  const uint64_t header = in->local, data = header + 30 + load16(b, header + 26) + load16(b, header + 28);
  const std::string named = "entry \"" + in->name + "\": ";
  if (at < header + 30) return named + "local header: " + field_at(local_fields, at - header);
  if (at < header + 30 + load16(b, header + 26)) return named + "local header: name";
  if (at < data) return named + "local header: extra field";
  if (at < data + in->stored) return named + "compressed data +" + hex(at - data);
  // Whatever lies between the compressed data and the next entry's header is given this name.
  return named + "data descriptor";
}

// Both numbers count from 1. A newline belongs to the line it ends, and the byte after it is
// column 1. Columns count bytes, not characters. It never returns an empty string, which makes it
// the last resort in main.
std::string place_in_text(const std::vector<uint8_t>& b, uint64_t at) {
  uint64_t line = 1, column = 1;
  for (uint64_t i = 0; i < at && i < b.size(); ++i) {
    if (b[i] == '\n') ++line, column = 0;
    ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Up to 24 bytes of a file from `at` on, as text with other bytes as '.'.
std::string around(const std::vector<uint8_t>& b, uint64_t at) {
  std::string text;
  // The window opens 8 bytes before at, for context: at = 100 shows bytes 92 to 115, while at = 3
  // starts at 0.
  const uint64_t from = at >= 8 ? at - 8 : 0;
  // The double quote becomes '.' as well, so the quotes around the text stay its only ones. A file
  // that ends early simply shows fewer bytes.
  for (uint64_t i = from; i < from + 24 && i < b.size(); ++i)
    text += (b[i] >= 0x20 && b[i] < 0x7F && b[i] != '"') ? static_cast<char>(b[i]) : '.';
  return "\"" + text + "\"";
}

// False also for a file above the parser's size limit, which is tested only after the whole file
// has been read; main's message names both causes.
bool read(const char* file, std::vector<uint8_t>* out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out->size() <= pe_file::max_file_size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: compare_files A B\n");
    return 2;
  }
  std::vector<uint8_t> a, b;
  for (int i = 1; i <= 2; ++i)
    if (!read(argv[i], i == 1 ? &a : &b)) {
      fprintf(stderr, "compare_files: cannot read %s (or it is larger than %" PRIu64 " MB)\n", argv[i],
              pe_file::max_file_size >> 20);
      return 2;
    }
  // UINT64_MAX means that no difference has been found yet. count covers only the length both
  // files share; surplus bytes of the longer one show up in the sizes instead.
  uint64_t first = UINT64_MAX, count = 0;
  const uint64_t common = a.size() < b.size() ? a.size() : b.size();
  for (uint64_t i = 0; i < common; ++i)
    if (a[i] != b[i]) {
      if (first == UINT64_MAX) first = i;
      ++count;
    }
  if (a.size() == b.size() && count == 0) return 0;
  // One file is the beginning of the other, so the first difference is where the shorter one ends:
  // 100 and 120 bytes with the same first 100 give first = 100 and a count of 0.
  if (first == UINT64_MAX) first = common;
  // The place is always named by the layout of A, even where B's differs. An empty answer means
  // "not this format", so the text reading must come last.
  std::string place = place_in_image(a, first);
  if (place.empty()) place = place_in_zip(a, first);
  if (place.empty()) place = place_in_text(a, first);
  printf("%" PRIu64 " bytes differ%s; the first at %s: %s; %s against %s\n", count,
         a.size() == b.size() ? "" : (", and the sizes (" + std::to_string(a.size()) + " and " +
                                      std::to_string(b.size()) + ")").c_str(),
         hex(first).c_str(), place.c_str(), around(a, first).c_str(), around(b, first).c_str());
  return 1;
}
