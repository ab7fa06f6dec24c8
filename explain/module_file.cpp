// Reading the module's file: see module_file.h.
#include "explain/module_file.h"
#include "explain/report.h"
#include <cstdio>
#include <cstring>
#include "binding/binding_layout.h"
#include "module/module_records.h"
#include "peimage/pe_view.h"

namespace {

// The rows of the loader-names table, as the module lays it out
// (module/module_records.h): kind byte, a 32-bit address, the name with its NUL.
struct table_row {
  uint8_t kind;
  const char* name;
  size_t offset;  // in loader_names_block
};
const table_row loader_names[] = {
    {LOADER_NAME_CODE, LOADER_NAME_PROGRAM, offsetof(loader_names_block, program)},
    {LOADER_NAME_DATA, LOADER_NAME_DLLINFO, offsetof(loader_names_block, dllinfo)},
    {LOADER_NAME_HANDLE, LOADER_NAME_LDHANDLE, offsetof(loader_names_block, ldhandle)},
    {LOADER_NAME_DATA, LOADER_NAME_PRDATA, offsetof(loader_names_block, prdata)},
};
// The exported name is the row's name without its '_' in front.
const char* const dllinfo_export = &LOADER_NAME_DLLINFO[1];
constexpr size_t row_address = offsetof(loader_name_entry<1>, address);
constexpr size_t row_name = offsetof(loader_name_entry<1>, name);

// Whether the table starts at offset at of bytes; gives the offset of its
// binding requirements and the address that the _qXdllinfo row holds.
bool table_at(const std::vector<uint8_t>& bytes, size_t at, size_t* requirements, uint32_t* dllinfo_address) {
  if (at + sizeof(loader_names_block) > bytes.size()) return false;
  const uint8_t* table = &bytes[at];
  for (const table_row& row : loader_names)
    if (table[row.offset] != row.kind || memcmp(table + row.offset + row_name, row.name, strlen(row.name) + 1) != 0)
      return false;
  if (table[offsetof(loader_names_block, end)] != LOADER_NAME_END) return false;
  memcpy(dllinfo_address, table + offsetof(loader_names_block, dllinfo) + row_address, 4);
  *requirements = at + offsetof(loader_names_block, requirements);
  return true;
}

}  // namespace

bool read_module_file(const std::string& path, module_file* out, std::string* why) {
  std::vector<uint8_t> bytes;
  if (!read_file_checked(path, &bytes, why)) {
    *why = shown(path) + ": cannot be read (" + *why + ")";
    return false;
  }
  const pe_file pe(bytes);
  if (!pe.headers_ok()) {
    *why = shown(path) + ": not a DLL (" + pe.error() + ")";
    return false;
  }
  const pe::file_header& fh = pe.file_header();
  if (fh.machine != pe::machine_i386 || !pe.is_pe32()) {
    const bool wide = fh.machine == pe::machine_amd64 || fh.machine == pe::machine_arm64 ||
                      pe.optional_header().magic == pe::pe32_plus_magic;
    *why = shown(path) + (wide ? ": a 64-bit image; braxilon.dll is a 32-bit x86 DLL" : ": not a 32-bit x86 image");
    return false;
  }
  if (!(fh.characteristics & pe::file_dll)) {
    *why = shown(path) + ": not a DLL (a program image)";
    return false;
  }
  if (!pe.ok()) {
    *why = shown(path) + ": a corrupt image (" + pe.error() + ")";
    return false;
  }
  uint32_t dllinfo_rva = 0;
  bool exported = false;
  for (const pe_export& e : pe.exports())
    if (e.name == dllinfo_export) dllinfo_rva = e.rva, exported = true;
  if (!exported) {
    *why = shown(path) + ": not this module (it exports no _qXdllinfo)";
    return false;
  }

  // The loader-names table: the one whose _qXdllinfo row holds the export's address.
  const uint32_t image_base = pe.optional_header().image_base;
  bool found = false;
  for (size_t at = 0; !found && at + 5 < bytes.size(); ++at) {
    size_t requirements;
    uint32_t address = 0;
    if (!table_at(bytes, at, &requirements, &address) || address != image_base + dllinfo_rva) continue;
    memcpy(&out->needs, &bytes[requirements], sizeof out->needs);
    found = true;
  }
  if (!found) {
    *why = shown(path) + ": not this module (no loader-names table naming its _qXdllinfo)";
    return false;
  }

  // The stub table: unbound stubs (binding/binding_layout.h) one after the
  // other, up to the section's virtual size (the end of the last name).
  const uint32_t rwx = pe::scn_read | pe::scn_write | pe::scn_execute;
  out->stubs.clear();
  for (const pe_section& s : pe.sections()) {
    if (!s.name_field_zero || (s.characteristics & rwx) != rwx) continue;
    uint32_t slot = 0;
    for (uint32_t at = 0; at + stub_name_offset + 1 <= s.virtual_size; at = (at + stub_unit - 1) & ~(stub_unit - 1)) {
      const uint8_t* code = pe.at(s.rva + at, stub_name_offset);
      if (!code || code[0] != stub_call_byte0 || code[1] != stub_call_byte1) break;
      uint32_t this_slot;
      memcpy(&this_slot, code + stub_slot_offset, 4);
      if (slot && this_slot != slot) break;
      slot = this_slot;
      std::string name;
      if (!pe.text_at(s.rva + at + stub_name_offset, &name)) {
        *why = shown(path) + ": a corrupt image (a stub's name does not end inside its section)";
        return false;
      }
      if (name.empty()) break;
      out->stubs.push_back({name, s.rva + at});
      at += stub_name_offset + static_cast<uint32_t>(name.size()) + 1;
    }
    break;
  }
  if (out->stubs.empty()) {
    *why = shown(path) + ": not this module (no stub section)";
    return false;
  }
  return true;
}
