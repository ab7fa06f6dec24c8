// owrtsglu: the version rule and the selector test of the binding
// requirements, kept free of the platform so that they are tested in-process.
#include "binding/version_rule.h"

extern "C" bool version_rule_reads_version(uint8_t rule) {
  return rule != 0 && rule != RULE_ANY;
}

extern "C" bool version_passes(uint8_t rule, uint8_t found_major, uint8_t found_minor,
                               uint8_t required_major, uint8_t required_minor) {
  // Both numbers are unsigned bytes: 200.0 is newer than 5.1.
  const unsigned found = (unsigned{found_major} << 8) | found_minor;
  const unsigned required = (unsigned{required_major} << 8) | required_minor;
  if (found == required) return true;
  if (found > required) return (rule & RULE_AT_LEAST) != 0;
  return (rule & RULE_AT_MOST) != 0;
}

extern "C" bool selector_passes(uint8_t selector_flags, char selector_upper) {
  if (!(selector_flags & SELECTOR_FIXED)) return true;
  return selector_upper == ((selector_flags & SELECTOR_M) ? 'M' : 'S');
}
