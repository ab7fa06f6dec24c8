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
#include "binding/binding_requirements.h"

// The module's own record, as the file holds it.
using binding_needs = binding_requirements_record;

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

