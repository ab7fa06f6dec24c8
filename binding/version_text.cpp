// owrtsglu: version texts, see version_text.h.
#include "binding/version_text.h"

namespace {

// Appends the decimal digits of value at out[length], as far as limit allows
// (limit: the last index that may hold a character, plus one).
size_t put_decimal(char* out, size_t length, size_t limit, uint8_t value) {
  char digits[3];
  unsigned count = 0;
  unsigned rest = value;
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  while (count != 0 && length < limit) out[length++] = digits[--count];
  return length;
}

}  // namespace

size_t format_version_text(char* out, size_t size, uint8_t major, uint8_t minor) {
  if (size == 0) return 0;
  const size_t limit = size - 1;  // one byte stays for the terminator
  size_t length = put_decimal(out, 0, limit, major);
  if (length < limit) out[length++] = '.';
  length = put_decimal(out, length, limit, minor);
  out[length] = 0;
  return length;
}
