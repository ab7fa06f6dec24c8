// owrtsglu: the candidate-directory rule; see candidate_directory.h.
#include "binding/candidate_directory.h"

candidate_rule candidate_directory(const char* entry, char* directory, size_t size) {
  if (entry[0] == '%') return candidate_rule::skipped_percent;
  // Copied while measured, so nothing is written past the buffer before the
  // length is known (and no C run-time call is needed).
  size_t length = 0;
  for (; entry[length]; ++length)
    if (length + 1 < size) directory[length] = entry[length];
  const bool needs_separator = length && entry[length - 1] != '\\';
  if (length + needs_separator > longest_candidate_directory || length + needs_separator >= size)
    return candidate_rule::skipped_too_long;
  if (needs_separator) directory[length++] = '\\';
  directory[length] = 0;
  return candidate_rule::tried;
}
