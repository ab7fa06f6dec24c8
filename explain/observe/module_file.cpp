// Reading the module's file: see module_file.h.
#include "explain/observe/module_file.h"
#include <cstdlib>
#include <cstring>
#include "binding/binding_layout.h"
#include "binding/stub_format.h"
#include "explain/observe/watch.h"
#include "explain/text/encoding.h"
#include "module/module_records.h"
#include "peimage/pe_view.h"
#include "program/first_call.h"

namespace {

// The rows of the loader-names table, as the module lays it out
// (module/module_records.h): kind byte, a 32-bit address, the name with its NUL.
struct table_row {
  uint8_t kind;
  const char* name;
  size_t offset;  // in loader_names_block
};
// The offsets come from the module's own block type, so table_at accepts a place only when the
// four rows stand at exactly these distances from each other.
const table_row loader_names[] = {
    {LOADER_NAME_CODE, LOADER_NAME_PROGRAM, offsetof(loader_names_block, program)},
    {LOADER_NAME_DATA, LOADER_NAME_DLLINFO, offsetof(loader_names_block, dllinfo)},
    {LOADER_NAME_HANDLE, LOADER_NAME_LDHANDLE, offsetof(loader_names_block, ldhandle)},
    {LOADER_NAME_DATA, LOADER_NAME_PRDATA, offsetof(loader_names_block, prdata)},
};
// The exported name is the row's name without its '_' in front.
const char* const dllinfo_export = &LOADER_NAME_DLLINFO[1];
// The name is the last field of a row, so its length moves neither offset and the one-character
// entry serves for all rows.
constexpr size_t row_address = offsetof(loader_name_entry<1>, address);
constexpr size_t row_name = offsetof(loader_name_entry<1>, name);

// Whether the table starts at offset at of bytes; gives the offset of its
// binding requirements and the address that the _qXdllinfo row holds.
bool table_at(const std::vector<uint8_t>& bytes, size_t at, size_t* requirements, uint32_t* dllinfo_address) {
  // One check covers the whole block, so the row and end-byte reads below need none of their own.
  if (at + sizeof(loader_names_block) > bytes.size()) return false;
  const uint8_t* table = &bytes[at];
  // The compared length includes the NUL, so a longer name that merely begins with the row's name
  // does not match.
  for (const table_row& row : loader_names)
    if (table[row.offset] != row.kind || memcmp(table + row.offset + row_name, row.name, strlen(row.name) + 1) != 0)
      return false;
  if (table[offsetof(loader_names_block, end)] != LOADER_NAME_END) return false;
  // Copied bytewise: the address follows a one-byte kind and the scan tries odd offsets too, so it
  // may be unaligned.
  memcpy(dllinfo_address, table + offsetof(loader_names_block, dllinfo) + row_address, 4);
  *requirements = at + offsetof(loader_names_block, requirements);
  return true;
}

// The headers: a 32-bit x86 DLL, parsed whole.
bool check_headers(const pe_file& pe, const std::string& path, refusal* why) {
  if (!pe.headers_ok()) return *why = {.kind = refusal_kind::not_a_dll, .path = path, .name = pe.error()}, false;
  const pe::file_header& fh = pe.file_header();
  if (fh.machine != pe::machine_i386 || !pe.is_pe32()) {
    const bool wide = fh.machine == pe::machine_amd64 || fh.machine == pe::machine_arm64 ||
                      pe.optional_header().magic == pe::pe32_plus_magic;
    return *why = {.kind = wide ? refusal_kind::wide_image : refusal_kind::not_x86, .path = path}, false;
  }
  if (!(fh.characteristics & pe::file_dll)) return *why = {.kind = refusal_kind::program_image, .path = path}, false;
  if (!pe.ok()) return *why = {.kind = refusal_kind::corrupt_image, .path = path, .name = pe.error()}, false;
  return true;
}

bool is_system_library(const std::string& dll) {
  // Import tables spell library names in varying case, and Windows takes them without regard to
  // it.
  for (const char* s : system_libraries)
    if (_stricmp(s, dll.c_str()) == 0) return true;
  return false;
}

// Every import from a system library the module is built against, of an
// entry it exports, and every one the watch needs there.
bool check_imports(const pe_file& pe, const std::string& path, refusal* why, export_check exported) {
  for (const pe_import& i : pe.imports()) {
    if (!is_system_library(i.dll))
      return *why = {.kind = refusal_kind::imports_other_library, .path = path, .name = utf8_of(i.dll)}, false;
    if (exported && !exported(i.dll, i.name))
      return *why = {.kind = refusal_kind::imports_missing_entry, .path = path, .name = utf8_of(i.dll),
                     .other = utf8_of(i.name)},
             false;
  }
  for (size_t w = 0; watched_imports[w]; ++w) {
    const std::string import = watched_imports[w];
    bool found = false;
    for (const pe_import& i : pe.imports())
      found = found || (_stricmp(i.dll.c_str(), import.substr(0, import.find('!')).c_str()) == 0 &&
                        i.name == import.substr(import.find('!') + 1));
    if (!found) return *why = {.kind = refusal_kind::missing_import, .path = path, .name = import}, false;
  }
  return true;
}

// The binding requirements behind the loader-names table whose _qXdllinfo
// row holds the export's address.
bool find_requirements(const std::vector<uint8_t>& bytes, const pe_file& pe, const std::string& path,
                       module_file* out, refusal* why) {
  uint32_t dllinfo_rva = 0;
  bool exported = false;
  for (const pe_export& e : pe.exports())
    if (e.name == dllinfo_export) dllinfo_rva = e.rva, exported = true;
  if (!exported) return *why = {.kind = refusal_kind::no_dllinfo_export, .path = path}, false;
  const uint32_t image_base = pe.optional_header().image_base;
  for (size_t at = 0; at + 5 < bytes.size(); ++at) {
    size_t requirements;
    uint32_t address = 0;
    if (!table_at(bytes, at, &requirements, &address) || address != image_base + dllinfo_rva) continue;
    memcpy(&out->needs, &bytes[requirements], sizeof out->needs);
    return true;
  }
  return *why = {.kind = refusal_kind::no_loader_names_table, .path = path}, false;
}

// The stub table: unbound stubs one after the other (binding/stub_format.h)
// up to the section's virtual size, the end of the last name.
bool find_stubs(const pe_file& pe, const std::string& path, module_file* out, refusal* why) {
  const uint32_t rwx = pe::scn_read | pe::scn_write | pe::scn_execute;
  out->stubs.clear();
  for (const pe_section& s : pe.sections()) {
    if (!s.name_field_zero || (s.characteristics & rwx) != rwx) continue;
    uint32_t slot = 0;
    for (uint64_t at = 0; at + stub_name_offset + 1 <= s.virtual_size;) {
      const uint8_t* code = pe.at(s.rva + static_cast<uint32_t>(at), stub_name_offset);
      if (!code || stub_state_of(code) != stub_state::unbound) break;
      uint32_t this_slot;
      memcpy(&this_slot, code + stub_slot_offset, 4);
      if (slot && this_slot != slot) break;
      slot = this_slot;
      std::string name;
      if (!pe.text_at(s.rva + static_cast<uint32_t>(at) + stub_name_offset, &name))
        return *why = {.kind = refusal_kind::stub_name_unterminated, .path = path}, false;
      if (name.empty()) break;
      out->stubs.push_back({utf8_of(name), s.rva + static_cast<uint32_t>(at)});
      at = next_stub(at, name.size());
    }
    break;
  }
  if (out->stubs.empty()) return *why = {.kind = refusal_kind::no_stub_section, .path = path}, false;
  return true;
}

}  // namespace

bool parse_module_file(const std::vector<uint8_t>& bytes, const std::string& path, module_file* out,
                       refusal* why, export_check exported) {
  const pe_file pe(bytes);
  return check_headers(pe, path, why) && find_requirements(bytes, pe, path, out, why) &&
         check_imports(pe, path, why, exported) && find_stubs(pe, path, out, why);
}

bool read_module_file(const std::string& path, module_file* out, refusal* why, export_check exported) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!read_file_checked(wide_of(path), &bytes, &reason))
    return *why = {.kind = refusal_kind::cannot_read, .path = path, .name = reason}, false;
  return parse_module_file(bytes, path, out, why, exported);
}

bool bind_order(const module_file& file, const std::vector<std::string>& named, std::vector<int>* order,
                refusal* why) {
  order->clear();
  if (named.empty()) {
    std::vector<bool> taken(file.stubs.size(), false);
    for (const char* name : first_call_entries)
      for (size_t s = 0; s < file.stubs.size(); ++s)
        if (!taken[s] && file.stubs[s].name == name) {
          order->push_back(static_cast<int>(s));
          taken[s] = true;
        }
    for (size_t s = 0; s < file.stubs.size(); ++s)
      if (!taken[s]) order->push_back(static_cast<int>(s));
  }
  for (const std::string& w : named) {
    size_t s = 0;
    while (s < file.stubs.size() && file.stubs[s].name != w) ++s;
    if (s == file.stubs.size()) return *why = {.kind = refusal_kind::no_stub_for, .name = w}, false;
    order->push_back(static_cast<int>(s));
  }
  return true;
}

bool nearest_export(const std::string& file, uint32_t offset, std::string* name, uint32_t* distance) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_file_checked(wide_of(file), &bytes, &why)) return false;
  const pe_file pe(bytes);
  if (!pe.ok()) return false;
  const pe_section* in = nullptr;
  // The sum is made in 64 bits, as a section's start plus its size can exceed 32 bits in a damaged
  // file.
  for (const pe_section& s : pe.sections())
    if (offset >= s.rva && uint64_t{offset} < uint64_t{s.rva} + s.virtual_size) in = &s;
  if (!in) return false;
  const pe_export* best = nullptr;
  // Takes the highest named export at or below the offset. With exports at 0x1000 and 0x1400,
  // offset 0x1450 gives the second and a distance of 0x50. The section's start is the lower bound,
  // so an export of an earlier section is never chosen.
  for (const pe_export& e : pe.exports())
    if (!e.name.empty() && e.rva >= in->rva && e.rva <= offset && (!best || e.rva > best->rva)) best = &e;
  if (!best) return false;
  *name = utf8_of(best->name);
  *distance = offset - best->rva;
  return true;
}

bool exported_here(const std::string& library, const std::string& entry) {
  HMODULE h = GetModuleHandleA(library.c_str());
  if (!h) h = LoadLibraryA(library.c_str());
  return h && entry_address(h, entry);
}

FARPROC entry_address(HMODULE library, const std::string& entry) {
  if (entry.rfind("#", 0) == 0) return GetProcAddress(library, MAKEINTRESOURCEA(atoi(entry.c_str() + 1)));
  return GetProcAddress(library, entry.c_str());
}
