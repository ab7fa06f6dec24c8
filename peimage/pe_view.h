// Reads a 32-bit PE image, as a file on disk or as mapped by the loader:
// sections, exports, imports and base relocations. Shared by the tests, which
// check what the linker and the finishing step made of the module, and by
// braxilon-explain, which reads the installed module. A file's bytes may be
// anything: every read of a file is checked against its size first.
#pragma once
#include <windows.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

struct pe_section {
  std::string name;  // empty when the 8-byte name field is all zeros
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

class pe_view {
 public:
  // A mapped image: RVAs are offsets from base.
  static pe_view mapped(const void* base) { return pe_view(static_cast<const uint8_t*>(base), false, SIZE_MAX); }
  // A file's bytes: RVAs go through the section table.
  static pe_view file(const std::vector<uint8_t>& bytes) { return pe_view(bytes.data(), true, bytes.size()); }

  // Whether the DOS header, the PE signature, the file header, the optional
  // header it announces and the section table all lie inside the bytes.
  bool headers_ok() const {
    if (!in(0, sizeof(IMAGE_DOS_HEADER))) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base_);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0) return false;
    const size_t nt_at = static_cast<size_t>(dos->e_lfanew);
    if (!in(nt_at, 4 + sizeof(IMAGE_FILE_HEADER))) return false;
    if (memcmp(base_ + nt_at, "PE\0\0", 4) != 0) return false;
    const IMAGE_FILE_HEADER& f = nt()->FileHeader;
    return in(nt_at + 4 + sizeof f, f.SizeOfOptionalHeader) &&
           in(nt_at + 4 + sizeof f + f.SizeOfOptionalHeader, size_t{f.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER));
  }
  // A 32-bit (PE32) optional header with every data directory of the layout.
  bool is_pe32() const {
    return nt()->FileHeader.SizeOfOptionalHeader >= sizeof(IMAGE_OPTIONAL_HEADER32) &&
           nt()->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  }

  const IMAGE_NT_HEADERS32* nt() const {
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(
        base_ + reinterpret_cast<const IMAGE_DOS_HEADER*>(base_)->e_lfanew);
  }

  std::vector<pe_section> sections() const {
    std::vector<pe_section> out;
    const auto* s = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        reinterpret_cast<const uint8_t*>(&nt()->OptionalHeader) + nt()->FileHeader.SizeOfOptionalHeader);
    for (unsigned i = 0; i < nt()->FileHeader.NumberOfSections; ++i, ++s) {
      char name[9] = {};
      memcpy(name, s->Name, 8);
      static const uint8_t zeros[8] = {};
      out.push_back({name, memcmp(s->Name, zeros, 8) == 0, s->VirtualAddress, s->Misc.VirtualSize,
                     s->SizeOfRawData, s->PointerToRawData, s->Characteristics});
    }
    return out;
  }

  // The `length` bytes at rva; for a file, null unless they all lie in one
  // section's stored bytes.
  const uint8_t* at(uint32_t rva, uint32_t length = 1) const {
    if (!is_file_) return base_ + rva;
    for (const pe_section& s : sections())
      if (rva >= s.rva && rva - s.rva < std::max(s.virtual_size, s.raw_size)) {
        const uint32_t off = rva - s.rva;
        if (off > s.raw_size || length > s.raw_size - off || !in(size_t{s.raw_offset} + off, length)) return nullptr;
        return base_ + s.raw_offset + off;
      }
    return nullptr;
  }
  // The NUL-terminated text at rva; empty when it does not end inside the file.
  std::string text_at(uint32_t rva) const {
    std::string out;
    for (const uint8_t* p; (p = at(rva)) != nullptr; ++rva) {
      if (!*p) return out;
      out += static_cast<char>(*p);
    }
    return std::string();
  }

  std::vector<pe_export> exports() const {
    std::vector<pe_export> out;
    const IMAGE_DATA_DIRECTORY& d = nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!d.VirtualAddress) return out;
    auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(at(d.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY)));
    if (!dir) return out;
    auto* names = reinterpret_cast<const uint32_t*>(at(dir->AddressOfNames, 4 * dir->NumberOfNames));
    auto* ordinals = reinterpret_cast<const uint16_t*>(at(dir->AddressOfNameOrdinals, 2 * dir->NumberOfNames));
    auto* functions = reinterpret_cast<const uint32_t*>(at(dir->AddressOfFunctions, 4 * dir->NumberOfFunctions));
    if (!names || !ordinals || !functions) return out;
    for (unsigned i = 0; i < dir->NumberOfNames; ++i)
      if (ordinals[i] < dir->NumberOfFunctions)
        out.push_back({text_at(names[i]), dir->Base + ordinals[i], functions[ordinals[i]]});
    return out;
  }

  std::vector<std::string> import_dlls() const {
    std::vector<std::string> out;
    const IMAGE_DATA_DIRECTORY& d = nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(d.VirtualAddress)); imp->Name; ++imp)
      out.push_back(reinterpret_cast<const char*>(at(imp->Name)));
    return out;
  }

  // Every imported function, DLL by DLL in the order of the import table.
  std::vector<pe_import> imports() const {
    std::vector<pe_import> out;
    const IMAGE_DATA_DIRECTORY& d = nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(d.VirtualAddress)); imp->Name; ++imp) {
      const char* dll = reinterpret_cast<const char*>(at(imp->Name));
      auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA32*>(
          at(imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
      for (; thunk->u1.AddressOfData; ++thunk) {
        if (IMAGE_SNAP_BY_ORDINAL32(thunk->u1.Ordinal))
          out.push_back({dll, "#" + std::to_string(IMAGE_ORDINAL32(thunk->u1.Ordinal))});
        else
          out.push_back({dll, reinterpret_cast<const char*>(
                                  reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(at(thunk->u1.AddressOfData))->Name)});
      }
    }
    return out;
  }

  // RVAs of the 32-bit (high-low) base relocations.
  std::set<uint32_t> highlow_relocations() const {
    std::set<uint32_t> out;
    const IMAGE_DATA_DIRECTORY& d = nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    const uint8_t* p = at(d.VirtualAddress);
    const uint8_t* end = p + d.Size;
    while (p < end) {
      auto* block = reinterpret_cast<const IMAGE_BASE_RELOCATION*>(p);
      if (block->SizeOfBlock < sizeof *block) break;
      auto* entry = reinterpret_cast<const uint16_t*>(block + 1);
      for (unsigned i = 0; i < (block->SizeOfBlock - sizeof *block) / 2; ++i)
        if ((entry[i] >> 12) == IMAGE_REL_BASED_HIGHLOW) out.insert(block->VirtualAddress + (entry[i] & 0xFFF));
      p += block->SizeOfBlock;
    }
    return out;
  }

 private:
  pe_view(const uint8_t* base, bool is_file, size_t size) : base_(base), is_file_(is_file), size_(size) {}
  bool in(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }
  const uint8_t* base_;
  bool is_file_;
  size_t size_;  // the file's size; SIZE_MAX for a mapped image
};

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Points the module's import of dll!function (dll matched without regard to
// case, function by its hint/name entry) at replacement; returns the old
// pointer, or null when the module does not import it.
void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement);
