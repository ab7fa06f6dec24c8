// owrtsglu: the search-list tokenizer. A search list is a text of directory
// entries separated by ';'; next_search_entry hands out one entry per call.
// Platform-free: it allocates nothing and never writes the list.
#pragma once
#include <cstdint>

enum : uint32_t {
  SEARCH_DONE          = 0x001,  // no further entry: the walk is over
  SEARCH_EMPTY_AT_END  = 0x002,  // the list ended while the entry was empty
  SEARCH_OVERFLOW      = 0x004,  // the entry had more than `limit` characters
  SEARCH_AT_END        = 0x100,  // the entry ended at the list's NUL
  SEARCH_IN_QUOTES     = 0x200,  // the entry ended inside a quoted section
};

// The longest entry discovery takes from its search list.
inline constexpr uint32_t search_entry_limit = 252;

// Takes the next entry from *cursor into entry (limit + 1 bytes, always
// NUL-terminated when written) and moves *cursor past it. Start a walk with
// *state = 0 and *cursor at the list; call until SEARCH_DONE is set. The call
// that sets SEARCH_DONE writes neither entry nor *cursor.
extern "C" void next_search_entry(const char** cursor, char* entry, uint32_t limit,
                                  uint32_t* state);
