/*
 * Table-driven tests of FormatCount, ParseDecimalSaturated and EscapeControls; each loop streams
 * its input into the failure message so a failing case is named.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <limits>

TEST(FormatCountTest, GroupsDigitsByThreeWithFullStops) {
  struct {
    int64_t value;
    const char* expected;
  } cases[] = {
      {0, "0"},
      {64, "64"},
      {999, "999"},
      {1000, "1.000"},
      {1234567, "1.234.567"},
      {2147483647, "2.147.483.647"},
      {-1, "-1"},
      {-1000, "-1.000"},
      {-123456, "-123.456"},
      {std::numeric_limits<int64_t>::max(), "9.223.372.036.854.775.807"},
      {std::numeric_limits<int64_t>::min(), "-9.223.372.036.854.775.808"},
  };
  // The int64_t extremes check that the most negative value is formatted through its unsigned
  // magnitude without overflow.
  for (const auto& c : cases) EXPECT_EQ(FormatCount(c.value), c.expected) << c.value;
}

// Blanks on either side, a lone sign and a hex prefix are refused, while values beyond 32 bits
// clamp to the nearer limit instead of failing.
TEST(ParseDecimalSaturatedTest, TakesSignedDecimalsAndSaturates) {
  struct {
    const char* text;
    std::optional<int32_t> expected;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"99999999999", std::numeric_limits<int32_t>::max()},
      {"-99999999999", std::numeric_limits<int32_t>::min()},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The text is quoted in the message so that empty and blank-edged cases stay readable.
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalSaturated(c.text), c.expected) << '"' << c.text << '"';
}

// Controls become escapes, valid UTF-8 and a backslash pass unchanged, and invalid sequences keep
// their bytes except those from 0x80 to 0x9F.
TEST(EscapeControlsTest, WritesEveryControlVisiblyAndKeepsAllElse) {
  struct {
    // string_view rather than const char*, so inputs with an embedded NUL keep their full length.
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"plain/name.txt", "plain/name.txt"},
      {"back\\slash \\n", "back\\slash \\n"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\tb\nc\rd\x1b[1Ae", "a\\tb\\nc\\rd\\e[1Ae"},
      {std::string_view("\x00\x01\x07\x1f", 4), "\\x00\\x01\\x07\\x1f"},
      {"del\x7f", "del\\x7f"},
      {"\x1b]0;pwned\x07", "\\e]0;pwned\\x07"},
      // C1 controls as characters, then as stray bytes.
      {"\xc2\x80 \xc2\x9b \xc2\x9f \xc2\xa0", "\\u0080 \\u009b \\u009f \xc2\xa0"},
      {"\x9b" "1A \x80\x9f", "\\x9b1A \\x80\\x9f"},
      // Other invalid UTF-8 stays as it is; its bytes 0x80 to 0x9F do not.
      {"\xc3 \xff\xfe \xa0", "\xc3 \xff\xfe \xa0"},
      {"\xc3\x28", "\xc3\x28"},
      {"\xe2\x82", "\xe2\\x82"},
      {"\xc0\x9b", "\xc0\\x9b"},
      // Overlong forms of ESC and of U+009B are no characters: their bytes 0x80 to 0x9F are
      // escaped as stray bytes, never decoded and never passed raw.
      {"\xe0\x80\x9b[2J", "\xe0\\x80\\x9b[2J"},
      {"\xf0\x80\x80\x9b", "\xf0\\x80\\x80\\x9b"},
      {"\xe0\x82\x9b", "\xe0\\x82\\x9b"},
      {"\xed\xa0\x80", "\xed\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.expected) << c.text;
}
