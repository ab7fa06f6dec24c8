// Mapped images, reading files and patching imports: see pe_view.h.
#include "peimage/pe_view.h"
#include <cstdio>
#include <cstring>

// Lists the sections of an image already in memory, reads whole files under a size cap, and
// redirects entries of a loaded module's import table. The readers form a chain: read_file_bytes
// calls the narrow-path read_file_checked, which widens the path and hands it to the UTF-16 one,
// where the file is opened and read. The section list and patch_import both find the headers
// through pe_mapped::nt() and trust what they find there.
std::vector<pe_section> pe_mapped::sections() const {
  std::vector<pe_section> out;
  const IMAGE_NT_HEADERS32* h = nt();
  // The section table starts where the optional header ends by its declared size, not by the size
  // of the structure.
  const auto* s = reinterpret_cast<const IMAGE_SECTION_HEADER*>(reinterpret_cast<const uint8_t*>(&h->OptionalHeader) +
                                                                h->FileHeader.SizeOfOptionalHeader);
  for (unsigned i = 0; i < h->FileHeader.NumberOfSections; ++i, ++s) {
    // The ninth byte keeps a name that fills all 8 bytes terminated.
    char name[9] = {};
    memcpy(name, s->Name, 8);
    static const uint8_t zeros[8] = {};
    out.push_back({name, memcmp(s->Name, zeros, 8) == 0, s->VirtualAddress, s->Misc.VirtualSize, s->SizeOfRawData,
                   s->PointerToRawData, s->Characteristics});
  }
  return out;
}

std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file_checked(path, &bytes, &why)) bytes.clear();
  return bytes;
}

bool read_file_checked(const std::string& path, std::vector<uint8_t>* bytes, std::string* why) {
  // Length -1 makes the count include the NUL: "a.txt" gives 6, and the resize below trims the
  // string to 5.
  const int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], n);
  wide.resize(wcslen(wide.c_str()));
  return read_file_checked(wide, bytes, why);
}

bool read_file_checked(const std::wstring& path, std::vector<uint8_t>* bytes, std::string* why) {
  bytes->clear();
  // Asked first because CreateFileW, opened this way, refuses a directory with a mere access
  // error.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why = "a directory";
    return false;
  }
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    *why = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
               ? "no such file"
               : "error " + std::to_string(e);
    return false;
  }
  LARGE_INTEGER size;
  bool ok = GetFileSizeEx(f, &size) != 0;
  if (!ok) {
    *why = "error " + std::to_string(GetLastError());
  } else if (size.QuadPart == 0) {
    *why = "an empty file";
    ok = false;
  } else if (static_cast<uint64_t>(size.QuadPart) > pe_file::max_file_size) {
    *why = "larger than " + std::to_string(pe_file::max_file_size >> 20) + " MB";
    ok = false;
  } else {
    bytes->resize(static_cast<size_t>(size.QuadPart));
    size_t got = 0;
    while (ok && got < bytes->size()) {
      DWORD n = 0;
      // A read of zero bytes counts as failure; if the file shrank after its size was taken, the
      // loop would otherwise never end. The size cap keeps the DWORD cast lossless.
      ok = ReadFile(f, bytes->data() + got, static_cast<DWORD>(bytes->size() - got), &n, nullptr) && n;
      got += n;
    }
    if (!ok) *why = "error " + std::to_string(GetLastError());
  }
  CloseHandle(f);
  // Drops a partly filled buffer, so failure leaves no bytes.
  if (!ok) bytes->clear();
  return ok;
}

void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement) {
  if (!module) return nullptr;
  auto* base = reinterpret_cast<unsigned char*>(module);
  const IMAGE_DATA_DIRECTORY& dir = pe_mapped(module).nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  void* old = nullptr;
  if (!dir.VirtualAddress) return nullptr;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
    // Both tables run in step: the loader overwrote the slots with addresses, so names come from
    // the lookup table.
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD was;
      if (!VirtualProtect(&slots->u1.Function, 4, PAGE_READWRITE, &was)) continue;
      // Every match is patched, but the first one's old pointer is returned.
      if (!old) old = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = static_cast<DWORD>(reinterpret_cast<uintptr_t>(replacement));
      VirtualProtect(&slots->u1.Function, 4, was, &was);
    }
  }
  return old;
}
