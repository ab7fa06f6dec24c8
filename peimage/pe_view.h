// Views of 32-bit PE images on Windows: a file's bytes through pe_file (a
// checked view: the bytes may be anything), an image the loader mapped
// through pe_mapped (a trusted view: the loader checked it, reads are plain
// pointer arithmetic), reading a file's bytes with a cap, and patching a
// loaded module's imports. Shared by braxilon-explain and the tests.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "peimage/pe_file.h"

// The parser's own structures lie as the system's do.
static_assert(sizeof(pe::dos_header) == sizeof(IMAGE_DOS_HEADER) &&
                  offsetof(pe::dos_header, nt_offset) == offsetof(IMAGE_DOS_HEADER, e_lfanew),
              "DOS header");
static_assert(sizeof(pe::file_header) == sizeof(IMAGE_FILE_HEADER) &&
                  offsetof(pe::file_header, characteristics) == offsetof(IMAGE_FILE_HEADER, Characteristics),
              "file header");
static_assert(sizeof(pe::optional_header32) == sizeof(IMAGE_OPTIONAL_HEADER32) &&
                  offsetof(pe::optional_header32, image_base) == offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase) &&
                  offsetof(pe::optional_header32, directory) == offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory),
              "optional header");
static_assert(sizeof(pe::section_header) == sizeof(IMAGE_SECTION_HEADER) &&
                  offsetof(pe::section_header, raw_offset) == offsetof(IMAGE_SECTION_HEADER, PointerToRawData),
              "section header");
static_assert(sizeof(pe::export_directory) == sizeof(IMAGE_EXPORT_DIRECTORY) &&
                  offsetof(pe::export_directory, name_ordinals) ==
                      offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfNameOrdinals),
              "export directory");
static_assert(sizeof(pe::import_descriptor) == sizeof(IMAGE_IMPORT_DESCRIPTOR) &&
                  offsetof(pe::import_descriptor, first_thunk) == offsetof(IMAGE_IMPORT_DESCRIPTOR, FirstThunk),
              "import descriptor");
static_assert(sizeof(pe::resource_directory) == sizeof(IMAGE_RESOURCE_DIRECTORY) &&
                  sizeof(pe::resource_entry) == sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY) &&
                  sizeof(pe::resource_data_entry) == sizeof(IMAGE_RESOURCE_DATA_ENTRY) &&
                  offsetof(pe::resource_directory, id_count) == offsetof(IMAGE_RESOURCE_DIRECTORY, NumberOfIdEntries),
              "resource directory");
static_assert(pe::resource_type_version == 16 && pe::resource_version_info == VS_VERSION_INFO, "version resource");

// An image as the loader mapped it (a module handle): RVAs are offsets
// from its base.
class pe_mapped {
 public:
  explicit pe_mapped(const void* base) : base_(static_cast<const uint8_t*>(base)) {}
  const IMAGE_NT_HEADERS32* nt() const {
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(base_ +
                                                       reinterpret_cast<const IMAGE_DOS_HEADER*>(base_)->e_lfanew);
  }
  const uint8_t* at(uint32_t rva) const { return base_ + rva; }
  std::vector<pe_section> sections() const;

 private:
  const uint8_t* base_;
};

// The whole of a small file, for a test that reads what it wrote; empty
// when it cannot be read.
std::vector<uint8_t> read_file_bytes(const std::string& path);

// A file of at most pe_file::max_file_size bytes; on failure false and why
// it cannot be read in *why: "a directory", "no such file", "an empty file",
// "larger than 64 MB", "error <code>".
bool read_file_checked(const std::string& path, std::vector<uint8_t>* bytes, std::string* why);
// The same for a path in UTF-16.
bool read_file_checked(const std::wstring& path, std::vector<uint8_t>* bytes, std::string* why);

// Points the module's import of dll!function (dll matched without regard to
// case, function by its hint/name entry) at replacement; returns the old
// pointer, or null when the module does not import it.
void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement);
