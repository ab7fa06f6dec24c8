// Tests of the search-list tokenizer: whole lists walked to the end, the
// entry limit, and hostile lists against guard pages (no read past the list's
// NUL, no write past limit + 1 bytes of the entry, no write to the list).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "binding/search_list.h"
#include "guarded_bytes.h"

namespace {

constexpr uint32_t kModuleLimit = 252;  // what discovery passes
constexpr uint32_t kKnownBits =
    SEARCH_DONE | SEARCH_EMPTY_AT_END | SEARCH_OVERFLOW | SEARCH_AT_END | SEARCH_IN_QUOTES;
constexpr uint32_t kEnd = SEARCH_AT_END;
constexpr uint32_t kEmptyEnd = SEARCH_AT_END | SEARCH_EMPTY_AT_END;
constexpr uint32_t kQuotes = SEARCH_IN_QUOTES;
constexpr uint32_t kOverflow = SEARCH_OVERFLOW;

// One walk of one list: the list text read-only with its NUL as the last
// readable byte, the entry buffer's limit + 1 bytes ending at a guard page.
class GuardedWalk {
 public:
  GuardedWalk(const std::string& list, uint32_t limit)
      : list_(list), limit_(limit), text_(list.size() + 1), entry_(size_t{limit} + 1) {
    if (!text_.ok() || !entry_.ok()) return;
    std::memcpy(text_.data(), list.c_str(), list.size() + 1);
    ready_ = text_.make_read_only();
    cursor_ = text_.data();
  }

  bool ready() const { return ready_; }
  void next() { next_search_entry(&cursor_, entry_.data(), limit_, &state_); }
  uint32_t state() const { return state_; }
  size_t offset() const { return static_cast<size_t>(cursor_ - text_.data()); }
  bool entry_terminated() const {
    return std::memchr(entry_.data(), '\0', size_t{limit_} + 1) != nullptr;
  }
  std::string entry() const {
    return entry_terminated() ? std::string(entry_.data()) : std::string("<no NUL>");
  }
  std::string entry_bytes() const { return std::string(entry_.data(), size_t{limit_} + 1); }
  bool text_untouched() const {
    return std::memcmp(text_.data(), list_.c_str(), list_.size() + 1) == 0;
  }
  bool entry_front_untouched() const { return entry_.front_untouched(); }

 private:
  std::string list_;
  uint32_t limit_;
  GuardedBytes text_;
  GuardedBytes entry_;
  bool ready_ = false;
  const char* cursor_ = nullptr;
  uint32_t state_ = 0;
};

// The call after the last entry sets SEARCH_DONE and writes neither entry
// nor cursor; calls after that change nothing at all.
testing::AssertionResult done_changes_nothing(GuardedWalk& walk) {
  const uint32_t last = walk.state();
  const size_t at = walk.offset();
  const std::string bytes = walk.entry_bytes();
  for (int call = 1; call <= 3; ++call) {
    walk.next();
    if (walk.state() != (last | SEARCH_DONE) || walk.offset() != at ||
        walk.entry_bytes() != bytes) {
      return testing::AssertionFailure()
             << "call " << call << " after the last entry changed the walk: state 0x" << std::hex
             << walk.state() << " (was 0x" << last << ")" << std::dec << ", cursor at "
             << walk.offset() << " (was " << at << ")";
    }
  }
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Whole lists: every entry with the state its call leaves.

struct Step {
  std::string entry;
  uint32_t state;
};

struct WalkCase {
  const char* name;
  std::string list;
  uint32_t limit;
  std::vector<Step> steps;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

std::string run(size_t n, char c) { return std::string(n, c); }

const WalkCase kWalkCases[] = {
    {"OneSemicolon", "a;b", kModuleLimit, {{"a", 0}, {"b", kEnd}}},
    {"EmptyList", "", kModuleLimit, {{"", kEmptyEnd}}},
    {"TrailingSemicolon", "a;", kModuleLimit, {{"a", 0}, {"", kEmptyEnd}}},
    {"LeadingBlanksDroppedTrailingKept", "  a b ;c", kModuleLimit, {{"a b ", 0}, {"c", kEnd}}},
    {"QuotedLeadingBlanks", "\"  a\";b", kModuleLimit, {{"  a", 0}, {"b", kEnd}}},
    {"DoubledQuoteInsideQuotes", "\"a\"\"b\"", kModuleLimit, {{"a\"b", kEnd}}},
    {"DoubledQuoteOutsideQuotes", "a\"\"b;c", kModuleLimit, {{"ab", 0}, {"c", kEnd}}},
    {"EmptyQuotes", "\"\";x", kModuleLimit, {{"", 0}, {"x", kEnd}}},
    {"BlanksOnlyEntry", "  ;x", kModuleLimit, {{"", 0}, {"x", kEnd}}},
    {"UnclosedQuote", "\"x", kModuleLimit, {{"x", kQuotes | kEnd}}},
    {"SemicolonInsideQuotes", "\"a;b\"; c", kModuleLimit,
     {{"a", kQuotes}, {"b", 0}, {"c", kEnd}}},
    // Beyond the listed ones.
    {"TabIsOrdinary", "\ta;b", kModuleLimit, {{"\ta", 0}, {"b", kEnd}}},
    {"HighBytesAreOrdinary", "\xE9t\xE9;\xFF", kModuleLimit, {{"\xE9t\xE9", 0}, {"\xFF", kEnd}}},
    {"BlanksOnlyList", "   ", kModuleLimit, {{"", kEmptyEnd}}},
    {"SemicolonsOnly", ";;", kModuleLimit, {{"", 0}, {"", 0}, {"", kEmptyEnd}}},
    {"QuotedBlank", "\" \";x", kModuleLimit, {{" ", 0}, {"x", kEnd}}},
    {"ThreeQuotes", "\"\"\"", kModuleLimit, {{"\"", kQuotes | kEnd}}},
    {"EmptyQuotesAtEnd", "a;\"\"", kModuleLimit, {{"a", 0}, {"", kEmptyEnd}}},
    {"DoubledQuoteStartsEntryInQuotes", "\"a;\"\"b\"", kModuleLimit,
     {{"a", kQuotes}, {"\"b", kEnd}}},
    {"BlanksKeptInEntryInQuotes", "\"a; b", kModuleLimit, {{"a", kQuotes}, {" b", kQuotes | kEnd}}},
    {"EmptyEntryInQuotesAtEnd", "\"a;", kModuleLimit,
     {{"a", kQuotes}, {"", kQuotes | kEmptyEnd}}},
    {"QuoteMidEntry", "a\" b\"c;d", kModuleLimit, {{"a bc", 0}, {"d", kEnd}}},
    // The limit: exactly limit characters come back whole, one more empties
    // the entry and the walk goes on.
    {"ExactLimit", "abcd;x", 4, {{"abcd", 0}, {"x", kEnd}}},
    {"OverLimit", "abcde;x", 4, {{"", kOverflow}, {"x", kEnd}}},
    {"OverLimitLast", "x;abcde", 4, {{"x", 0}, {"", kOverflow | kEmptyEnd}}},
    {"OverLimitTwiceInARow", "abcde;fghij;k", 4, {{"", kOverflow}, {"", kOverflow}, {"k", kEnd}}},
    {"LeadingBlanksNotCounted", "   abcd", 4, {{"abcd", kEnd}}},
    {"TrailingBlanksCounted", "ab  ;abc  ;x", 4, {{"ab  ", 0}, {"", kOverflow}, {"x", kEnd}}},
    {"QuotedBlanksCounted", "\"    \";\"     \"", 4, {{"    ", 0}, {"", kOverflow | kEmptyEnd}}},
    {"DoubledQuoteCountsOnce", "\"ab\"\"c\";\"ab\"\"cd\"", 4,
     {{"ab\"c", 0}, {"", kOverflow | kEmptyEnd}}},
    {"OverflowDropsTheRest", "abcde \"f\" g;x", 4, {{"", kOverflow}, {"x", kEnd}}},
    {"OverflowInsideQuotes", "\"abcde;x", 4, {{"", kOverflow | kQuotes}, {"x", kQuotes | kEnd}}},
    {"LimitZero", "a; ;\"\";b", 0, {{"", kOverflow}, {"", 0}, {"", 0}, {"", kOverflow | kEmptyEnd}}},
    {"LimitOne", "a;ab;\" \"", 1, {{"a", 0}, {"", kOverflow}, {" ", kEnd}}},
    {"ModuleLimitExact", run(252, 'a') + ";" + run(253, 'b') + ";c", kModuleLimit,
     {{run(252, 'a'), 0}, {"", kOverflow}, {"c", kEnd}}},
    {"ModuleLimitOverLast", "c;" + run(253, 'b'), kModuleLimit,
     {{"c", 0}, {"", kOverflow | kEmptyEnd}}},
    {"ModuleLimitExactLast", "  \"" + run(251, 'q') + "\"\"", kModuleLimit,
     {{run(251, 'q') + "\"", kQuotes | kEnd}}},
};

class SearchListWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(SearchListWalk, EntriesStatesAndCursor) {
  const WalkCase& c = GetParam();
  GuardedWalk walk(c.list, c.limit);
  ASSERT_TRUE(walk.ready());

  size_t start = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    walk.next();
    ASSERT_TRUE(walk.entry_terminated()) << "entry " << i;
    EXPECT_EQ(walk.entry(), c.steps[i].entry) << "entry " << i;
    EXPECT_EQ(walk.state(), c.steps[i].state) << "entry " << i;
    // Just past the ';' that ended the entry, or on the list's NUL.
    const size_t semicolon = c.list.find(';', start);
    const size_t expected =
        (c.steps[i].state & SEARCH_AT_END) ? c.list.size() : semicolon + 1;
    EXPECT_EQ(walk.offset(), expected) << "entry " << i;
    start = walk.offset();
  }
  EXPECT_TRUE(done_changes_nothing(walk));
  EXPECT_TRUE(walk.text_untouched());
  EXPECT_TRUE(walk.entry_front_untouched());
}

INSTANTIATE_TEST_SUITE_P(Lists, SearchListWalk, testing::ValuesIn(kWalkCases),
                         [](const testing::TestParamInfo<WalkCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Hostile lists: whatever the text, the walk stays inside its buffers, ends,
// and keeps the rules that hold for every entry.

// Walks list to the end, checking every call; tells the first rule broken.
// Context goes into the assertion messages, not SCOPED_TRACE: on Windows
// gtest starts a watcher thread for it, and under Wine a process that exits
// while that thread is still starting now and then dies with SIGSEGV.
testing::AssertionResult walk_checked(const std::string& list, uint32_t limit) {
  GuardedWalk walk(list, limit);
  if (!walk.ready()) return testing::AssertionFailure() << "no guarded buffers";

  size_t entries = 0;
  size_t start = 0;
  uint32_t state = 0;
  std::string entry;
  const auto broken = [&](const char* rule) {
    return testing::AssertionFailure()
           << rule << " (call " << entries + 1 << ", cursor at " << walk.offset() << ", state 0x"
           << std::hex << state << std::dec << ", entry " << testing::PrintToString(entry)
           << ")";
  };

  for (;;) {
    const uint32_t before = walk.state();
    const std::string bytes = walk.entry_bytes();
    walk.next();
    state = walk.state();
    if (state & ~kKnownBits) return broken("unknown state bit");
    if (state & SEARCH_DONE) {
      if (!(before & (SEARCH_AT_END | SEARCH_EMPTY_AT_END))) return broken("done too early");
      if (walk.offset() != start) return broken("done call moved the cursor");
      if (walk.entry_bytes() != bytes) return broken("done call wrote the entry");
      break;
    }
    if (++entries > list.size() + 1) return broken("the walk does not end");
    if (!walk.entry_terminated()) return broken("entry not terminated within limit + 1 bytes");
    entry = walk.entry();
    if (entry.find(';') != std::string::npos) return broken("';' in the entry");

    // The entry ends at the first ';' or at the NUL.
    const size_t semicolon = list.find(';', start);
    const bool at_end = semicolon == std::string::npos;
    if (((state & SEARCH_AT_END) != 0) != at_end) return broken("SEARCH_AT_END wrong");
    if (walk.offset() != (at_end ? list.size() : semicolon + 1)) return broken("cursor wrong");
    if (((state & SEARCH_EMPTY_AT_END) != 0) != (at_end && entry.empty()))
      return broken("SEARCH_EMPTY_AT_END wrong");
    if ((state & SEARCH_OVERFLOW) && !entry.empty()) return broken("overflow left an entry");

    // Without quote marks the entry is plain: the text less its leading
    // blanks (kept when it began inside quotes), or empty if too long.
    std::string text = list.substr(start, (at_end ? list.size() : semicolon) - start);
    if (text.find('"') == std::string::npos) {
      if (!(before & SEARCH_IN_QUOTES)) text.erase(0, text.find_first_not_of(' '));
      const bool too_long = text.size() > limit;
      if (entry != (too_long ? std::string() : text)) return broken("plain entry wrong");
      if (((state & SEARCH_OVERFLOW) != 0) != too_long) return broken("SEARCH_OVERFLOW wrong");
      if ((state & SEARCH_IN_QUOTES) != (before & SEARCH_IN_QUOTES))
        return broken("quote state changed without a quote mark");
    }
    start = walk.offset();
  }
  if (entries != static_cast<size_t>(std::count(list.begin(), list.end(), ';')) + 1)
    return broken("not one entry per ';' plus one");
  const testing::AssertionResult done = done_changes_nothing(walk);
  if (!done) return done;
  if (!walk.text_untouched()) return broken("list text changed");
  if (!walk.entry_front_untouched()) return broken("written before the entry buffer");
  return testing::AssertionSuccess();
}

// xorshift32 with a fixed seed: the same lists on every run.
class Rng {
 public:
  explicit Rng(uint32_t seed) : x_(seed) {}
  uint32_t below(uint32_t n) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_ % n;
  }

 private:
  uint32_t x_;
};

// Mostly the characters the tokenizer treats specially, now and then a long
// run that overflows any limit, and any byte but NUL.
std::string random_list(Rng& rng) {
  const size_t length = rng.below(6) == 0 ? 200 + rng.below(900) : rng.below(40);
  std::string list;
  while (list.size() < length) {
    switch (rng.below(9)) {
      case 0: list += '"'; break;
      case 1: list += "\"\""; break;
      case 2: list += ';'; break;
      case 3: list += ' '; break;
      case 4: list.append(rng.below(300), static_cast<char>('a' + rng.below(26))); break;
      case 5: list += static_cast<char>(1 + rng.below(255)); break;
      default: list += static_cast<char>('a' + rng.below(26)); break;
    }
  }
  return list;
}

std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

std::string every_byte(size_t rounds) {
  std::string s;
  for (size_t r = 0; r < rounds; ++r)
    for (int b = 1; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

class SearchListBadInput : public testing::TestWithParam<uint32_t> {};

TEST_P(SearchListBadInput, OddLists) {
  const std::string lists[] = {
      run(5000, 'a'),
      run(5000, '"'),
      run(5001, '"'),
      run(4000, ';'),
      run(4000, ' '),
      "\"" + run(3000, 'a'),
      "\"" + run(3000, ' ') + "\"",
      repeat("\";", 2000),
      repeat("\"\";", 1000),
      repeat("\"a\"\"", 1000),
      repeat("a;", 2000),
      run(252, 'x') + "\"\"",
      "\"" + run(252, 'x') + "\"\"\"",
      every_byte(10),
      ";",
      "\"",
      " ",
  };
  for (const std::string& list : lists) {
    ASSERT_TRUE(walk_checked(list, GetParam()))
        << "list of " << list.size() << " bytes starting "
        << testing::PrintToString(list.substr(0, 12));
  }
}

TEST_P(SearchListBadInput, RandomLists) {
  Rng rng(0x2545F491u ^ GetParam());
  for (int i = 0; i < 1500; ++i) {
    const std::string list = random_list(rng);
    ASSERT_TRUE(walk_checked(list, GetParam()))
        << "random list " << i << ": " << testing::PrintToString(list);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, SearchListBadInput, testing::Values(0u, 1u, 2u, 3u, 252u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "Limit" + std::to_string(info.param);
                         });

}  // namespace
