/*
 * Checks FindDataFile and CreateDirectories behaviour that both platforms share.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/test_util.h"

namespace {

namespace fs = std::filesystem;

using PathsTest = InTempDirTest;

TEST_F(PathsTest, FindDataFileSkipsDirectories) {
  fs::create_directories(dir_.Path("dir/virscan-dir.mwdb"));
  ScopedEnvironment path("PATH", dir_.Path("dir"));
  // A directory named like the file on PATH is passed over, leaving the bare name.
  EXPECT_EQ(FindDataFile("virscan-dir.mwdb"), "virscan-dir.mwdb");
}

TEST_F(PathsTest, CreateDirectoriesMakesParentsAndStopsAtAFile) {
  EXPECT_TRUE(CreateDirectories(dir_.Path("a/b/c")));
  EXPECT_TRUE(DirectoryExists(dir_.Path("a/b/c")));
  EXPECT_TRUE(CreateDirectories(dir_.Path("a/b/c/")));
  EXPECT_TRUE(CreateDirectories("relative/one"));
  EXPECT_TRUE(DirectoryExists(dir_.Path("relative/one")));
  dir_.Write("a/file", "x");
  // A file at a parent, or at the target itself, makes CreateDirectories return false.
  EXPECT_FALSE(CreateDirectories(dir_.Path("a/file/d")));
  EXPECT_FALSE(CreateDirectories(dir_.Path("a/file")));
}

}  // namespace
