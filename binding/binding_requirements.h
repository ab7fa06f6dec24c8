// owrtsglu: the binding requirements, fixed when the module is built. The
// record lies directly behind the loader-names table's end byte (see
// module/module_records.cpp), packed, so module_flags is not aligned.
#pragma once
#include <cstddef>
#include <cstdint>
#include "binding/version_rule.h"

struct __attribute__((packed)) binding_requirements_record {
  uint8_t selector_flags;   // SELECTOR_M, SELECTOR_FIXED
  uint8_t version_rule;     // 0/RULE_ANY, or RULE_AT_LEAST | RULE_AT_MOST | RULE_NO_DEFAULT
  uint8_t required_major;
  uint8_t required_minor;
  uint32_t module_flags;    // bit 0: set bit 0x80000 of _qXdllinfo's flags at attach
};
static_assert(sizeof(binding_requirements_record) == 8);
static_assert(offsetof(binding_requirements_record, module_flags) == 4);

extern "C" const binding_requirements_record binding_requirements;
