// What braxilon-explain reads from the module's file before anything is
// loaded, through peimage's checked view (the parent never maps the file it
// is handed): that it is a 32-bit DLL exporting _qXdllinfo, that it imports
// only from the system libraries it is built against and only entries they
// export, the binding requirements behind the loader-names table's end
// byte, and the stub table of the unnamed read-write-execute section. Read
// from the file because attach empties the loader-names table in memory,
// and because the installed module is stripped: the PE headers and the
// records are all there is.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "binding/binding_requirements.h"
#include "explain/observe/refusal.h"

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

// Whether the library exports the entry (a name, or "#<ordinal>"); the
// parent answers it from the system libraries it has loaded itself.
using export_check = bool (*)(const std::string& library, const std::string& entry);
// The parent's answer: whether its own copy of the system library exports the entry.
bool exported_here(const std::string& library, const std::string& entry);
// The entry of a loaded library, named as an import names it (a name, or
// "#<ordinal>"); null when the library has none.
FARPROC entry_address(HMODULE library, const std::string& entry);

// Reads the file's bytes; on bad input false with the refusal.
// exported: null skips the check of the imported entries.
bool read_module_file(const std::string& path, module_file* out, refusal* why, export_check exported);
bool parse_module_file(const std::vector<uint8_t>& bytes, const std::string& path, module_file* out,
                       refusal* why, export_check exported);

// The stubs to bind, as positions in file.stubs: those named by --entry in
// the order given, or else in the order a program's first call binds them,
// then the ones it does not reach. False with the refusal for a name the
// module has no stub for.
bool bind_order(const module_file& file, const std::vector<std::string>& named, std::vector<int>* order,
                refusal* why);

// The export of the library file whose code the offset (from the image's
// start) lies in: the one nearest below it in the same section. False when
// the file cannot be read or no export lies so.
bool nearest_export(const std::string& file, uint32_t offset, std::string* name, uint32_t* distance);
