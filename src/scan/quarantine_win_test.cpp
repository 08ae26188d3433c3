#include "scan/quarantine.h"

#include <gtest/gtest.h>

namespace {

TEST(QuarantineNameTest, SourceNameIsAlsoCutAfterADriveColon) {
  struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\dl\\setup.exe", "setup.exe"},
      {"C:setup.exe", "setup.exe"},
      {"Z:/tmp\\odd.bin", "odd.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceName(c.path), c.expected) << c.path;
}

}  // namespace
