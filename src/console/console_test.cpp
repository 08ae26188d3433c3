/*
 * Checks that TerminalWidth and ProcessorCount follow the environment variables they read, by
 * setting each one and comparing the result.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/test_util.h"

TEST(TerminalWidthTest, ReadsColumnsOnEveryCall) {
  // Unset, empty, non-numeric and below-20 values all give 80; from 20 up the value is taken, and
  // a leading plus sign is accepted.
  struct {
    const char* columns;  // null: unset
    int32_t expected;
  } cases[] = {
      {nullptr, 80}, {"", 80},   {"abc", 80},  {"0", 80},    {"-5", 80},
      {"19", 80},    {"20", 20}, {"132", 132}, {"300", 300}, {"+40", 40},
  };
  for (const auto& c : cases) {
    SetEnvironment("COLUMNS", c.columns ? std::optional<std::string>(c.columns) : std::nullopt);
    EXPECT_EQ(TerminalWidth(), c.expected) << (c.columns ? c.columns : "(unset)");
  }
  // Left unset so that later tests see no COLUMNS.
  SetEnvironment("COLUMNS", std::nullopt);
}

TEST(ProcessorCountTest, PrefersAPositiveNumberOfProcessors) {
  ScopedEnvironment processors("NUMBER_OF_PROCESSORS", "12");
  EXPECT_EQ(ProcessorCount(), 12);
  SetEnvironment("NUMBER_OF_PROCESSORS", "500");
  EXPECT_EQ(ProcessorCount(), 500);
}
