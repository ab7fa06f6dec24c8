// The few PE/COFF structures the file parser reads, as they lie in a 32-bit
// image file. Its own definitions, so that the parser builds and is fuzzed
// on any host; on Windows, peimage/pe_view.h checks them against the
// system's headers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pe {

struct dos_header {
  uint16_t magic;        // "MZ"
  uint8_t unused[58];    // the rest of the DOS header
  uint32_t nt_offset;    // e_lfanew: file offset of "PE\0\0"
};

struct file_header {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};

struct data_directory {
  uint32_t rva;
  uint32_t size;
};

constexpr unsigned directory_count = 16;

struct optional_header32 {
  uint16_t magic;
  uint8_t major_linker_version, minor_linker_version;
  uint32_t size_of_code, size_of_initialized_data, size_of_uninitialized_data;
  uint32_t address_of_entry_point, base_of_code, base_of_data;
  uint32_t image_base, section_alignment, file_alignment;
  uint16_t major_os_version, minor_os_version, major_image_version, minor_image_version;
  uint16_t major_subsystem_version, minor_subsystem_version;
  uint32_t win32_version_value, size_of_image, size_of_headers, checksum;
  uint16_t subsystem, dll_characteristics;
  uint32_t size_of_stack_reserve, size_of_stack_commit, size_of_heap_reserve, size_of_heap_commit;
  uint32_t loader_flags, number_of_rva_and_sizes;
  data_directory directory[directory_count];
};

struct section_header {
  uint8_t name[8];  // not NUL-terminated when all 8 bytes are used
  uint32_t virtual_size, rva, raw_size, raw_offset;
  uint32_t relocations_offset, line_numbers_offset;
  uint16_t relocation_count, line_number_count;
  uint32_t characteristics;
};

struct export_directory {
  uint32_t characteristics, time_date_stamp;
  uint16_t major_version, minor_version;
  uint32_t name, base, function_count, name_count;
  uint32_t functions, names, name_ordinals;  // RVAs of the three tables
};

struct import_descriptor {
  uint32_t original_first_thunk;  // the import lookup table; 0: use first_thunk
  uint32_t time_date_stamp, forwarder_chain;
  uint32_t name;
  uint32_t first_thunk;  // the import address table
};

struct base_relocation {
  uint32_t rva;   // of the 4 KB page the block's entries are in
  uint32_t size;  // of the block, this header included
};

struct tls_directory32 {
  uint32_t start_of_raw_data, end_of_raw_data;  // addresses (VAs), as every field but the last two
  uint32_t address_of_index, address_of_callbacks;
  uint32_t size_of_zero_fill, characteristics;
};

// One entry of the debug directory (data directory 6).
struct debug_directory {
  uint32_t characteristics, time_date_stamp;
  uint16_t major_version, minor_version;
  uint32_t type;         // debug_codeview for a build id
  uint32_t size_of_data;
  uint32_t rva;          // of the record, 0 when it is not mapped
  uint32_t raw_offset;   // of the record in the file
};

// The CodeView record a build id is: "RSDS", a 16-byte identifier, an age,
// and a file name (empty here: there is no PDB) with its NUL.
struct codeview_rsds {
  uint8_t signature[4];  // "RSDS"
  uint8_t guid[16];      // the build id
  uint32_t age;
};

static_assert(sizeof(debug_directory) == 28 && offsetof(debug_directory, type) == 12 &&
                  offsetof(debug_directory, raw_offset) == 24,
              "debug directory entry");
static_assert(sizeof(codeview_rsds) == 24 && offsetof(codeview_rsds, age) == 20, "CodeView record");

// The resource directory (data directory 2): a tree of directories, each
// a header and its entries, named ones first, then numbered ones; an
// entry's offset, counted from the tree's start, leads to a directory
// below (top bit set) or to a data entry, which holds the RVA and size of
// the resource's bytes.
struct resource_directory {
  uint32_t characteristics, time_date_stamp;
  uint16_t major_version, minor_version;
  uint16_t named_count, id_count;  // the entries that follow
};

struct resource_entry {
  uint32_t name;    // top bit set: the offset of a name; else the number
  uint32_t offset;  // top bit set: the offset of a directory; else of a data entry
};

struct resource_data_entry {
  uint32_t rva, size, code_page, reserved;
};

static_assert(sizeof(dos_header) == 64 && offsetof(dos_header, nt_offset) == 0x3C, "DOS header");
static_assert(sizeof(file_header) == 20 && offsetof(file_header, size_of_optional_header) == 16, "file header");
static_assert(sizeof(data_directory) == 8, "data directory");
static_assert(offsetof(optional_header32, image_base) == 28 && offsetof(optional_header32, size_of_headers) == 60 &&
                  offsetof(optional_header32, number_of_rva_and_sizes) == 92 &&
                  offsetof(optional_header32, directory) == 96 && sizeof(optional_header32) == 224,
              "PE32 optional header");
static_assert(sizeof(section_header) == 40 && offsetof(section_header, virtual_size) == 8 &&
                  offsetof(section_header, raw_offset) == 20 && offsetof(section_header, characteristics) == 36,
              "section header");
static_assert(sizeof(export_directory) == 40 && offsetof(export_directory, name) == 12 &&
                  offsetof(export_directory, name_ordinals) == 36,
              "export directory");
static_assert(sizeof(import_descriptor) == 20 && offsetof(import_descriptor, name) == 12, "import descriptor");
static_assert(sizeof(base_relocation) == 8, "base relocation block");
static_assert(sizeof(tls_directory32) == 24 && offsetof(tls_directory32, address_of_callbacks) == 12, "TLS directory");
static_assert(sizeof(resource_directory) == 16 && offsetof(resource_directory, id_count) == 14 &&
                  sizeof(resource_entry) == 8 && sizeof(resource_data_entry) == 16,
              "resource directory");

constexpr uint16_t dos_magic = 0x5A4D;          // "MZ"
constexpr unsigned directory_debug = 6;
constexpr uint32_t debug_codeview = 2;
constexpr uint16_t pe32_magic = 0x10B;
constexpr uint16_t pe32_plus_magic = 0x20B;     // a 64-bit image
constexpr uint16_t machine_i386 = 0x14C;
constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t machine_arm64 = 0xAA64;
constexpr uint16_t file_dll = 0x2000;           // file header characteristics
constexpr unsigned directory_export = 0, directory_import = 1, directory_resource = 2, directory_basereloc = 5,
                   directory_tls = 9;
constexpr uint32_t scn_execute = 0x20000000, scn_read = 0x40000000, scn_write = 0x80000000;
constexpr uint32_t import_by_ordinal = 0x80000000;  // in a 32-bit lookup table entry
constexpr unsigned reloc_highlow = 3;               // type in the top 4 bits of an entry
constexpr uint32_t resource_subdirectory = 0x80000000;  // in a resource entry's offset (and a name's)
constexpr uint32_t resource_type_version = 16;          // RT_VERSION
constexpr uint32_t resource_version_info = 1;           // VS_VERSION_INFO, the resource's number

}  // namespace pe
