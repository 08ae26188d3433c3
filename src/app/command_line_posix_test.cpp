/*
 * Checks on POSIX that CheckSettings keeps a symbolic link given as the directory in the absolute
 * target path instead of resolving it, and leaves a thread count that is already set alone.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/test_util.h"

namespace fs = std::filesystem;

namespace {

using CheckSettingsLinkTest = InTempDirTest;

TEST_F(CheckSettingsLinkTest, KeepsTheThreadCountGivenAndTheLinkInTheAbsolutePath) {
  fs::create_directory("scan");
  fs::create_directory_symlink("scan", "link");
  RunSettings settings;
  settings.DirectoryArg = "link";
  settings.ThreadCount = 3;
  const std::optional<EarlyExit> early = CheckSettings(settings);
  ASSERT_FALSE(early.has_value()) << early->message;
  EXPECT_EQ(settings.TargetDir, (fs::current_path() / "link").string());
  EXPECT_EQ(settings.ThreadCount, 3);
}

}  // namespace
