// owrtsglu: which directory discovery makes of one entry of the "BIN" search
// list, shared by discovery and braxilon-explain. Platform-free.
#pragma once
#include <cstddef>
#include "binding/binding_layout.h"

enum class candidate_rule : unsigned char {
  tried,             // the library file of this directory is asked of the loader
  skipped_percent,   // the entry begins with '%': never tried
  skipped_too_long,  // no library file name built from it would fit the file-name buffer
};

// The longest directory, its '\' included, whose library file name
// (ZUMRIL<s>.DLL and the NUL) fits the file-name buffer.
inline constexpr size_t longest_candidate_directory =
    text_path_size - (rts_selector_index + 1 + sizeof library_extension);

// The rule for entry (as the tokenizer handed it out). When it is tried, the
// directory is written into directory (size bytes, at least
// longest_candidate_directory + 1): the entry with a '\' appended unless it
// is empty or ends in one.
candidate_rule candidate_directory(const char* entry, char* directory, size_t size);
