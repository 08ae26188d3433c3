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
  for (const auto& c : cases) EXPECT_EQ(FormatCount(c.value), c.expected) << c.value;
}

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
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalSaturated(c.text), c.expected) << '"' << c.text << '"';
}
