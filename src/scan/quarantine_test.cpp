#include "scan/quarantine.h"

#include <gtest/gtest.h>

namespace {

TEST(QuarantineNameTest, ReplacesSeparatorsInSignatureOnly) {
  struct {
    const char* signature;
    const char* source;
    bool variant;
    const char* expected;
  } cases[] = {
      {"A/B:C\\D", "x.bin", false, "A_B_C_D.x.bin"},
      {"A/B:C\\D", "x.bin", true, "A_B_C_D.Variant.x.bin"},
      {"Demo.Agent/X", "setup.exe", false, "Demo.Agent_X.setup.exe"},
      {"Demo.Agent/X", "setup.exe", true, "Demo.Agent_X.Variant.setup.exe"},
      {"Big Name.v2", "My File", false, "Big Name.v2.My File"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuarantineName(c.signature, c.source, c.variant), c.expected) << c.signature;
  }
}

TEST(QuarantineNameTest, SourceNameIsTheLastComponent) {
  struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/home/u/dl/setup.exe", "setup.exe"},
      {"/home/u/dl\\odd.bin", "odd.bin"},
      {"plain", "plain"},
      {"/dir/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceName(c.path), c.expected) << c.path;
}

}  // namespace
