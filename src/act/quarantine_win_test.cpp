#include "act/quarantine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "act/quarantine_test_fixture.h"

namespace fs = std::filesystem;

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

// Wine shows the Linux /dev/shm, another file system, as a volume of its own.
TEST_F(QuarantineActionTest, MoveToAnotherVolumeCopiesThenRemovesTheSource) {
  const fs::path other_volume = "Z:\\dev\\shm";
  std::error_code error;
  if (!fs::is_directory(other_volume, error)) {
    GTEST_SKIP() << "no second volume at " << other_volume.string();
  }
  const TempDir elsewhere(other_volume);
  const std::string file = elsewhere.Path("setup.exe");
  std::ofstream(file, std::ios::binary) << "payload";
  const FileIdentity scanned = Identity(file);
  const bool same_volume = scanned.device == Identity(MakeFile("here", "")).device;
  const std::string printed = same_volume ? "" : Act(Action::ActionMove, file, scanned);
  const bool source_left = fs::exists(file);
  if (same_volume) GTEST_SKIP() << other_volume.string() << " is on the same volume";

  EXPECT_EQ(printed, "");
  EXPECT_EQ(counters_.Moved, 1);
  EXPECT_EQ(counters_.Errors, 0);
  EXPECT_FALSE(source_left);
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "payload");
}

}  // namespace
