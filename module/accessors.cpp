// owldptr: accessors for the module records.
#include "module/module_records.h"
#include <cstring>

extern "C" {

uint8_t* get_loader_names_table() {
  return reinterpret_cast<uint8_t*>(&loader_names_table);
}

// module_flags lies unaligned behind the loader-names table.
uint32_t get_module_flags() {
  uint32_t flags;
  memcpy(&flags, &binding_requirements.module_flags, sizeof flags);
  return flags;
}

}  // extern "C"
