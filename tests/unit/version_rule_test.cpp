// Tests of the version rule and the selector test of the binding requirements.
#include <gtest/gtest.h>

#include <cstdint>

#include "binding/version_rule.h"

namespace {

TEST(VersionRule, ReadsVersionForEveryRuleButZeroAndOne) {
  for (unsigned rule = 0; rule < 256; ++rule) {
    EXPECT_EQ(version_rule_reads_version(static_cast<uint8_t>(rule)), rule > 1)
        << "rule " << rule;
  }
}

struct VersionCase {
  uint8_t rule;
  uint8_t found_major, found_minor;
  uint8_t required_major, required_minor;
  bool passes;
};

constexpr VersionCase kVersionCases[] = {
    // This module's requirements: 5.1 or newer.
    {0x04, 5, 1, 5, 1, true},
    {0x04, 5, 2, 5, 1, true},
    {0x04, 6, 0, 5, 1, true},  // a newer major wins over a lower minor
    {0x04, 5, 0, 5, 1, false},
    {0x04, 4, 9, 5, 1, false},  // an older major loses despite a higher minor
    {0x04, 1, 0, 5, 1, false},  // a library without a version record
    // Major first, then the whole minor byte, not decimal digits or a nibble.
    {0x04, 4, 200, 5, 1, false},
    {0x08, 4, 200, 5, 1, true},
    {0x04, 5, 16, 5, 2, true},
    {0x08, 5, 16, 5, 2, false},
    // 5.1 or older.
    {0x08, 5, 0, 5, 1, true},
    {0x08, 5, 1, 5, 1, true},
    {0x08, 4, 9, 5, 1, true},
    {0x08, 5, 2, 5, 1, false},
    {0x08, 6, 0, 5, 1, false},
    // Only 5.1: RULE_NO_DEFAULT alone does not widen the range.
    {0x02, 5, 1, 5, 1, true},
    {0x02, 5, 0, 5, 1, false},
    {0x02, 5, 2, 5, 1, false},
    {0x02, 6, 0, 5, 1, false},
    {0x02, 4, 9, 5, 1, false},
    // RULE_NO_DEFAULT beside the others changes nothing here.
    {0x06, 5, 2, 5, 1, true},
    {0x06, 5, 0, 5, 1, false},
    {0x0A, 5, 0, 5, 1, true},
    {0x0A, 5, 2, 5, 1, false},
    // Newer or older: everything.
    {0x0C, 5, 1, 5, 1, true},
    {0x0C, 5, 0, 5, 1, true},
    {0x0C, 5, 2, 5, 1, true},
    {0x0C, 0, 0, 5, 1, true},
    {0x0C, 255, 255, 5, 1, true},
    // Both numbers are unsigned: 200 is above 5, not below.
    {0x04, 200, 0, 5, 1, true},
    {0x08, 200, 0, 5, 1, false},
    {0x04, 5, 200, 5, 1, true},
    {0x08, 5, 200, 5, 1, false},
    {0x04, 5, 1, 200, 0, false},
    {0x08, 5, 1, 200, 0, true},
    {0x04, 255, 255, 255, 255, true},
    {0x08, 0, 0, 0, 0, true},
};

TEST(VersionRule, Passes) {
  for (const VersionCase& c : kVersionCases) {
    EXPECT_EQ(version_passes(c.rule, c.found_major, c.found_minor, c.required_major,
                             c.required_minor),
              c.passes)
        << "rule 0x" << std::hex << unsigned{c.rule} << std::dec << ", found "
        << unsigned{c.found_major} << "." << unsigned{c.found_minor} << ", required "
        << unsigned{c.required_major} << "." << unsigned{c.required_minor};
  }
}

struct SelectorCase {
  uint8_t flags;
  char letter;
  bool passes;
};

constexpr SelectorCase kSelectorCases[] = {
    // Fixed to the M variant.
    {0x05, 'S', false},
    {0x05, 'M', true},
    {0x05, 'X', false},
    // Fixed to the S variant.
    {0x04, 'S', true},
    {0x04, 'M', false},
    {0x04, 'X', false},
    // Not fixed: the letter is not tested, whatever SELECTOR_M says.
    {0x01, 'S', true},
    {0x01, 'M', true},
    {0x01, 'X', true},
    {0x00, 'S', true},
    {0x00, 'M', true},
    {0x00, 'Q', true},
    {0x00, '\0', true},
};

TEST(VersionRule, SelectorPasses) {
  for (const SelectorCase& c : kSelectorCases) {
    EXPECT_EQ(selector_passes(c.flags, c.letter), c.passes)
        << "flags 0x" << std::hex << unsigned{c.flags} << std::dec << ", letter '"
        << c.letter << "'";
  }
}

// The letter the flags fix for the search, 0 for none; and which first
// bytes of a "Selector" value choose a variant.
TEST(VersionRule, SelectorChoice) {
  const struct { uint8_t flags; char fixed; } fixes[] = {{0x00, 0}, {0x01, 'M'}, {0x04, 'S'}, {0x05, 'M'}, {0x02, 0}};
  for (const auto& f : fixes) EXPECT_EQ(selector_of_flags(f.flags), f.fixed) << "flags 0x" << std::hex << unsigned{f.flags};
  const struct { char first_upper; bool chooses; } values[] = {{'S', true}, {'M', true}, {'X', false}, {'\0', false}, {'s', false}};
  for (const auto& v : values) EXPECT_EQ(selector_value_chooses(v.first_upper), v.chooses) << "'" << v.first_upper << "'";
}

}  // namespace
