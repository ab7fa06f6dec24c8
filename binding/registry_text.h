// owrtsglu: which registry values discovery takes as text, shared by
// discovery and braxilon-explain. Platform-free.
#pragma once
#include <cstddef>

enum class text_fit : unsigned char {
  fits,    // taken: it has its terminator, or room is left to add one
  no_end,  // it fills the buffer without a terminator: not taken
  longer,  // longer than the buffer (the read gives ERROR_MORE_DATA): not taken
};

// What discovery makes of a value read into a buffer of size bytes, of
// which the read gave back length.
inline text_fit registry_text_fit(const char* bytes, size_t length, size_t size) {
  if (length > size) return text_fit::longer;
  for (size_t i = 0; i < length; ++i)
    if (!bytes[i]) return text_fit::fits;
  return length == size ? text_fit::no_end : text_fit::fits;
}
