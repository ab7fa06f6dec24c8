// Import patching of a loaded module: see pe_view.h.
#include "peimage/pe_view.h"

void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement) {
  if (!module) return nullptr;
  auto* base = reinterpret_cast<unsigned char*>(module);
  const IMAGE_DATA_DIRECTORY& dir = pe_view::mapped(module).nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  void* old = nullptr;
  if (!dir.VirtualAddress) return nullptr;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD was;
      if (!VirtualProtect(&slots->u1.Function, 4, PAGE_READWRITE, &was)) continue;
      if (!old) old = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = static_cast<DWORD>(reinterpret_cast<uintptr_t>(replacement));
      VirtualProtect(&slots->u1.Function, 4, was, &was);
    }
  }
  return old;
}
