// Tests of the version text: the same text as "%d.%d" for every pair of
// bytes, and cut short within any buffer size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "binding/version_text.h"
#include "guarded_bytes.h"

namespace {

TEST(VersionText, EveryPairAsPrintfGivesIt) {
  for (unsigned major = 0; major < 256; ++major)
    for (unsigned minor = 0; minor < 256; ++minor) {
      char want[16];
      const int n = snprintf(want, sizeof want, "%d.%d", static_cast<int>(major), static_cast<int>(minor));
      // The four spare bytes lie beyond the size passed below, so a small overrun lands inside the
      // array, where the test can see it.
      char got[version_text_size + 4];
      memset(got, 0x5A, sizeof got);
      const size_t length = format_version_text(got, version_text_size, static_cast<uint8_t>(major),
                                                static_cast<uint8_t>(minor));
      // ASSERT rather than EXPECT ends the test at the first wrong pair, instead of reporting up
      // to 65,536 of them.
      ASSERT_STREQ(got, want) << major << "." << minor;
      ASSERT_EQ(length, static_cast<size_t>(n)) << want;
      ASSERT_EQ(got[version_text_size], 0x5A) << want;
    }
}

struct cut_case {
  uint8_t major, minor;
  // Counts the terminator, so at most size - 1 characters fit: "255.255" has 7 and needs 8, while
  // size 7 leaves "255.25".
  size_t size;
  const char* text;  // what fits, without the terminator
};

constexpr cut_case cut_cases[] = {
    {255, 255, 8, "255.255"}, {255, 255, 7, "255.25"}, {255, 255, 5, "255."},
    {255, 255, 4, "255"},     {255, 255, 3, "25"},     {255, 255, 1, ""},
    {5, 1, 4, "5.1"},         {5, 1, 3, "5."},         {5, 1, 2, "5"},
    {0, 0, 20, "0.0"},        {10, 200, 7, "10.200"},  {10, 200, 6, "10.20"},
};

TEST(VersionText, CutShortWithinTheBuffer) {
  for (const cut_case& c : cut_cases) {
    GuardedBytes buffer(c.size);  // one byte past the end faults
    ASSERT_TRUE(buffer.ok());
    const size_t length = format_version_text(buffer.data(), c.size, c.major, c.minor);
    // The braces widen the bytes to int, as a stream would print uint8_t as a character.
    EXPECT_EQ(std::string(buffer.data()), c.text) << int{c.major} << "." << int{c.minor} << " in " << c.size;
    // The length is that of the cut text, unlike snprintf's result: 255.255 in 5 bytes gives 4,
    // not 7.
    EXPECT_EQ(length, strlen(c.text));
    EXPECT_TRUE(buffer.front_untouched());
  }
}

TEST(VersionText, NothingWrittenIntoNoBuffer) {
  GuardedBytes buffer(0);
  ASSERT_TRUE(buffer.ok());
  ASSERT_TRUE(buffer.make_read_only());  // a write faults
  // With size 0 there is no room even for the terminator.
  EXPECT_EQ(format_version_text(buffer.data(), 0, 255, 255), 0u);
}

}  // namespace
