// Reading the module's file: see module_file.h.
#include "explain/module_file.h"
#include <cstdio>
#include <cstring>
#include "peimage/pe_view.h"

namespace {

// One entry of the loader-names table as the file holds it: kind byte, a
// 32-bit address (not aligned), the name with its NUL.
struct table_row {
  uint8_t kind;
  const char* name;
};
const table_row loader_names[] = {
    {0x20, "_BRAXILON"},     // the program entry point
    {0x40, "__qXdllinfo"},   // the module information record
    {0x80, "__qXldhandle"},  // the loader handle slot
    {0x40, "__qXprdata"},    // the program information record
};

// Whether the table starts at offset at of bytes; gives the offset of its end
// byte and the address that the _qXdllinfo row holds.
bool table_at(const std::vector<uint8_t>& bytes, size_t at, size_t* end, uint32_t* dllinfo_address) {
  for (const table_row& row : loader_names) {
    const size_t n = strlen(row.name) + 1;
    if (at + 5 + n > bytes.size() || bytes[at] != row.kind || memcmp(&bytes[at + 5], row.name, n) != 0) return false;
    if (&row == &loader_names[1]) memcpy(dllinfo_address, &bytes[at + 1], 4);
    at += 5 + n;
  }
  if (at + 1 + sizeof(binding_needs) > bytes.size() || bytes[at] != 0) return false;
  *end = at;
  return true;
}

}  // namespace

bool read_module_file(const std::string& path, module_file* out, std::string* why) {
  std::vector<uint8_t> bytes;
  if (!read_file_checked(path, &bytes, why)) {
    *why = path + ": cannot be read (" + *why + ")";
    return false;
  }
  const pe_file pe(bytes);
  if (!pe.headers_ok()) {
    *why = path + ": not a DLL (" + pe.error() + ")";
    return false;
  }
  const pe::file_header& fh = pe.file_header();
  if (fh.machine != pe::machine_i386 || !pe.is_pe32()) {
    const bool wide = fh.machine == pe::machine_amd64 || fh.machine == pe::machine_arm64 ||
                      pe.optional_header().magic == pe::pe32_plus_magic;
    *why = path + (wide ? ": a 64-bit image; braxilon.dll is a 32-bit x86 DLL" : ": not a 32-bit x86 image");
    return false;
  }
  if (!(fh.characteristics & pe::file_dll)) {
    *why = path + ": not a DLL (a program image)";
    return false;
  }
  if (!pe.ok()) {
    *why = path + ": a corrupt image (" + pe.error() + ")";
    return false;
  }
  uint32_t dllinfo_rva = 0;
  bool exported = false;
  for (const pe_export& e : pe.exports())
    if (e.name == "_qXdllinfo") dllinfo_rva = e.rva, exported = true;
  if (!exported) {
    *why = path + ": not this module (it exports no _qXdllinfo)";
    return false;
  }

  // The loader-names table: the one whose _qXdllinfo row holds the export's address.
  const uint32_t image_base = pe.optional_header().image_base;
  bool found = false;
  for (size_t at = 0; !found && at + 5 < bytes.size(); ++at) {
    size_t end;
    uint32_t address = 0;
    if (!table_at(bytes, at, &end, &address) || address != image_base + dllinfo_rva) continue;
    const uint8_t* n = &bytes[end + 1];
    out->needs = {n[0], n[1], n[2], n[3], static_cast<uint32_t>(n[4] | n[5] << 8 | n[6] << 16 | n[7] << 24)};
    found = true;
  }
  if (!found) {
    *why = path + ": not this module (no loader-names table naming its _qXdllinfo)";
    return false;
  }

  // The stub table: FF 15 <binder_slot> and the name at each 16-byte unit,
  // up to the section's virtual size (the end of the last name).
  const uint32_t rwx = pe::scn_read | pe::scn_write | pe::scn_execute;
  out->stubs.clear();
  for (const pe_section& s : pe.sections()) {
    if (!s.name_field_zero || (s.characteristics & rwx) != rwx) continue;
    uint32_t slot = 0;
    for (uint32_t at = 0; at + 7 <= s.virtual_size; at = (at + 15) & ~15u) {
      const uint8_t* code = pe.at(s.rva + at, 6);
      if (!code || code[0] != 0xFF || code[1] != 0x15) break;
      uint32_t this_slot;
      memcpy(&this_slot, code + 2, 4);
      if (slot && this_slot != slot) break;
      slot = this_slot;
      std::string name;
      if (!pe.text_at(s.rva + at + 6, &name)) {
        *why = path + ": a corrupt image (a stub's name does not end inside its section)";
        return false;
      }
      if (name.empty()) break;
      out->stubs.push_back({name, s.rva + at});
      at += 6 + static_cast<uint32_t>(name.size()) + 1;
    }
    break;
  }
  if (out->stubs.empty()) {
    *why = path + ": not this module (no stub section)";
    return false;
  }
  return true;
}

std::string needs_text(const binding_needs& n) {
  char version[16];
  snprintf(version, sizeof version, "%u.%u", n.major, n.minor);
  std::string out;
  if (n.version_rule == 0 || n.version_rule == 1)
    out = "any version";
  else if (n.version_rule & 0x04)
    out = std::string("at least version ") + version;
  else if (n.version_rule & 0x08)
    out = std::string("at most version ") + version;
  else
    out = std::string("version ") + version;
  if (n.selector_flags & 0x04)
    out += (n.selector_flags & 0x01) ? ", the M variant only" : ", the S variant only";
  else
    out += (n.selector_flags & 0x01) ? ", the M variant" : ", either variant";
  if ((n.version_rule & 0x02) && n.version_rule != 0 && n.version_rule != 1) out += ", no default version";
  return out;
}
