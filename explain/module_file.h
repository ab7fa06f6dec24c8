// What braxilon-explain reads from the module's file before loading it: that
// it is a 32-bit DLL exporting _qXdllinfo, the binding requirements behind
// the loader-names table's end byte, and the stub table of the unnamed
// read-write-execute section. Read from the file because attach empties the
// loader-names table in memory, and because the installed module is
// stripped: the PE headers and the records are all there is.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct binding_needs {
  uint8_t selector_flags;  // 0x01 the M variant, 0x04 only that variant
  uint8_t version_rule;    // 0/1 any; 0x04 at least, 0x08 at most, 0x02 no default version
  uint8_t major, minor;
  uint32_t module_flags;
};

struct stub_entry {
  std::string name;
  uint32_t rva;  // of the stub's first byte
};

struct module_file {
  binding_needs needs;
  std::vector<stub_entry> stubs;  // in table order
};

// Reads path; on bad input returns false with one line saying why in *why.
bool read_module_file(const std::string& path, module_file* out, std::string* why);

// The requirements in words: "at least version 5.1, either variant".
std::string needs_text(const binding_needs& n);
