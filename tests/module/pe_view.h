// Reads a PE image, as a file on disk or as mapped by the loader: sections,
// exports, imports and base relocations, so tests can check what the linker
// and the finishing step made of the module.
#pragma once
#include <windows.h>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

// Walks the headers and tables of a 32-bit PE image in memory and returns what it finds as copied
// values. A view is made over a mapped image or over a file's bytes, and the table walks turn RVAs
// into pointers through at(), so the same code serves both layouts. For a file, at() builds the
// section list anew on each call, as nothing is cached.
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
  static pe_view mapped(const void* base) { return pe_view(static_cast<const uint8_t*>(base), false); }
  // A file's bytes: RVAs go through the section table.
  static pe_view file(const std::vector<uint8_t>& bytes) { return pe_view(bytes.data(), true); }

  // The headers sit at the same offsets in a file and in a mapped image, so e_lfanew is added to
  // the base without going through at().
  const IMAGE_NT_HEADERS32* nt() const {
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(
        base_ + reinterpret_cast<const IMAGE_DOS_HEADER*>(base_)->e_lfanew);
  }

  std::vector<pe_section> sections() const {
    std::vector<pe_section> out;
    const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt());
    for (unsigned i = 0; i < nt()->FileHeader.NumberOfSections; ++i, ++s) {
      // Nine bytes, as a name that fills all eight in the header has no terminator of its own.
      char name[9] = {};
      memcpy(name, s->Name, 8);
      static const uint8_t zeros[8] = {};
      out.push_back({name, memcmp(s->Name, zeros, 8) == 0, s->VirtualAddress, s->Misc.VirtualSize,
                     s->SizeOfRawData, s->PointerToRawData, s->Characteristics});
    }
    return out;
  }

  // In a file, a section at RVA 0x1000 with raw offset 0x400 turns RVA 0x1010 into offset 0x410.
  // An RVA outside the sections, such as one in the headers, gives null.
  const uint8_t* at(uint32_t rva) const {
    if (!is_file_) return base_ + rva;
    for (const pe_section& s : sections())
      if (rva >= s.rva && rva < s.rva + std::max(s.virtual_size, s.raw_size))
        return base_ + s.raw_offset + (rva - s.rva);
    return nullptr;
  }

  std::vector<pe_export> exports() const {
    std::vector<pe_export> out;
    const IMAGE_DATA_DIRECTORY& d = nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!d.VirtualAddress) return out;
    auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(at(d.VirtualAddress));
    auto* names = reinterpret_cast<const uint32_t*>(at(dir->AddressOfNames));
    auto* ordinals = reinterpret_cast<const uint16_t*>(at(dir->AddressOfNameOrdinals));
    auto* functions = reinterpret_cast<const uint32_t*>(at(dir->AddressOfFunctions));
    // The ordinal table links a name to its function: with Base 5 and an entry of 2, the export
    // has ordinal 7 and its RVA is functions[2]. Functions exported without a name are left out.
    for (unsigned i = 0; i < dir->NumberOfNames; ++i)
      out.push_back({reinterpret_cast<const char*>(at(names[i])), dir->Base + ordinals[i],
                     functions[ordinals[i]]});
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
      // Once the loader has filled in a mapped image, FirstThunk holds addresses, so names are
      // taken from OriginalFirstThunk when there is one.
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
      // A SizeOfBlock of zero would keep p in place for ever.
      if (block->SizeOfBlock < sizeof *block) break;
      auto* entry = reinterpret_cast<const uint16_t*>(block + 1);
      // The top 4 bits of an entry are its type, the low 12 an offset: 0x3A10 in the block for
      // 0x1000 gives 0x1A10. Padding entries have another type and are dropped.
      for (unsigned i = 0; i < (block->SizeOfBlock - sizeof *block) / 2; ++i)
        if ((entry[i] >> 12) == IMAGE_REL_BASED_HIGHLOW) out.insert(block->VirtualAddress + (entry[i] & 0xFFF));
      p += block->SizeOfBlock;
    }
    return out;
  }

 private:
  pe_view(const uint8_t* base, bool is_file) : base_(base), is_file_(is_file) {}
  // Borrowed: the image, or the vector given to file(), must outlive the view.
  const uint8_t* base_;
  bool is_file_;
};

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
