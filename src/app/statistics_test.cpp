/*
 * Checks the two statistics formatters against fixed inputs: megabyte text in single precision,
 * and elapsed time with half-to-even rounding.
 */
#include "app/statistics.h"

#include <gtest/gtest.h>

TEST(FormatMegabytesTest, UsesSinglePrecisionAndTwoDecimals) {
  constexpr int64_t kMiB = 1048576;
  struct {
    int64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0.00"},
      {kMiB, "1.00"},
      {kMiB * 3 / 2, "1.50"},
      {10 * 1024 * kMiB, "10240.00"},
      // 24 significant bits: the few thousand bytes above 5 TiB vanish.
      {5 * 1024 * 1024 * kMiB + 3000, "5242880.00"},
      {256 * 1024 * kMiB + 20000, "262144.03"},  // 262144.02 in double precision
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMegabytes(c.bytes), c.expected) << c.bytes;
}

TEST(FormatElapsedTest, RoundsHalfToEvenAndDoesNotWrapHours) {
  struct {
    double seconds;
    const char* expected;
  } cases[] = {
      {0.4, "00:00:00"},  {0.5, "00:00:00"},  {1.5, "00:00:02"},    {2.5, "00:00:02"},
      {59.5, "00:01:00"}, {65.2, "00:01:05"}, {3599.5, "01:00:00"}, {360000, "100:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.seconds), c.expected) << c.seconds;
}
