// owrtsglu: the version rule and the selector test of the binding
// requirements, kept free of the platform so that they are tested in-process.
#include "binding/version_rule.h"

namespace {

// Major first: one number with the major above the whole byte of the minor,
// so 4.200 stays below 5.1 and 5.16 above 5.2.
unsigned version_number(uint8_t major, uint8_t minor) {
  return (unsigned{major} << 8) | minor;
}

}  // namespace

extern "C" bool version_rule_reads_version(uint8_t rule) {
  return rule != 0 && rule != RULE_ANY;
}

extern "C" bool version_passes(uint8_t rule, uint8_t found_major, uint8_t found_minor,
                               uint8_t required_major, uint8_t required_minor) {
  // Both numbers are unsigned bytes: 200.0 is newer than 5.1.
  const unsigned found = version_number(found_major, found_minor);
  const unsigned required = version_number(required_major, required_minor);
  if (found == required) return true;
  if (found > required) return (rule & RULE_AT_LEAST) != 0;
  return (rule & RULE_AT_MOST) != 0;
}

extern "C" char selector_of_flags(uint8_t selector_flags) {
  if (selector_flags & SELECTOR_M) return selector_m;
  return (selector_flags & SELECTOR_FIXED) ? selector_s : 0;
}

extern "C" bool selector_value_chooses(char first_upper) {
  return first_upper == selector_s || first_upper == selector_m;
}

extern "C" bool selector_passes(uint8_t selector_flags, char selector_upper) {
  if (!(selector_flags & SELECTOR_FIXED)) return true;
  return selector_upper == selector_of_flags(selector_flags);
}
