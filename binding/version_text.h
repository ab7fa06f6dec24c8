// owrtsglu: the text of a run-time version, major and minor in decimal
// joined by a point, as "%d.%d" gives it for two unsigned bytes. Platform-free
// and bounded, so the module needs no printf of its own.
#pragma once
#include <cstddef>
#include <cstdint>

// The longest text, "255.255", with its terminator.
inline constexpr size_t version_text_size = 8;

// Writes the text into out, at most size bytes: cut short when it does not
// fit, NUL-terminated whenever size is not 0. Returns the number of
// characters written, the terminator not counted.
size_t format_version_text(char* out, size_t size, uint8_t major, uint8_t minor);
