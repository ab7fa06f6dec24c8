// owrtsglu: the search-list tokenizer. One pass over one entry; the list is
// only read, up to and including its NUL, and entry receives at most
// limit + 1 bytes.
#include "binding/search_list.h"

extern "C" void next_search_entry(const char** cursor, char* entry, uint32_t limit,
                                  uint32_t* state) {
  uint32_t bits = *state;
  if (bits & SEARCH_DONE) return;
  if (bits & (SEARCH_AT_END | SEARCH_EMPTY_AT_END)) {
    // The previous entry was the last: leave it in the buffer for the caller.
    *state = bits | SEARCH_DONE;
    return;
  }

  // A ';' inside quotes ended the previous entry; this one starts inside them.
  bool in_quotes = (bits & SEARCH_IN_QUOTES) != 0;
  bits &= ~static_cast<uint32_t>(SEARCH_IN_QUOTES | SEARCH_OVERFLOW);
  uint32_t room = limit;
  char* out = entry;
  const char* p = *cursor;

  for (;;) {
    const char c = *p;
    if (c == '\0') {
      bits |= SEARCH_AT_END;
      if (out == entry) bits |= SEARCH_EMPTY_AT_END;
      break;  // the cursor stays on the NUL
    }
    ++p;
    if (c == ';') break;  // quotes do not protect a ';'
    if (c == ' ' && !in_quotes && out == entry) continue;  // leading blank
    if (c == '"') {
      // Inside quotes a doubled quote mark is one literal quote mark; p is
      // on a non-NUL character here, so looking at it stays inside the list.
      if (in_quotes && *p == '"') {
        ++p;
      } else {
        in_quotes = !in_quotes;
        continue;
      }
    }
    if (room > 0) {
      *out++ = c;
      --room;
    } else {
      // Too long: give the whole entry up. room stays 0, so every later
      // character of the entry lands here too and the entry comes back empty.
      bits |= SEARCH_OVERFLOW;
      out = entry;
    }
  }

  if (in_quotes) bits |= SEARCH_IN_QUOTES;
  *cursor = p;
  *out = '\0';
  *state = bits;
}
