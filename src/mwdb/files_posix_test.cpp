#include "mwdb/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/test_util.h"

namespace {

namespace fs = std::filesystem;

using FilesTest = InTempDirTest;

TEST_F(FilesTest, UniqueFileNameCountsADanglingLinkAsTaken) {
  fs::create_symlink("gone", dir_.Path("dangling.bin"));
  EXPECT_EQ(UniqueFileName(dir_.Path("dangling.bin")), dir_.Path("dangling_1.bin"));
}

TEST_F(FilesTest, CopyFileDataNeverWritesThroughALinkAndFailsOnAnUnreadableSource) {
  ReadOnlyFile source;
  ASSERT_TRUE(source.Open(dir_.Write("source", "content")));
  fs::create_symlink(dir_.Path("link-target"), dir_.Path("link"));
  EXPECT_EQ(CopyFileData(source, dir_.Path("link")), CopyOutcome::TargetExists);
  EXPECT_FALSE(fs::exists(dir_.Path("link-target")));

  // A directory opens but cannot be read: the read error is a failure, the started target stays.
  ReadOnlyFile directory;
  ASSERT_TRUE(directory.Open(dir_.Root()));
  EXPECT_EQ(CopyFileData(directory, dir_.Path("unreadable")), CopyOutcome::Failed);
  EXPECT_TRUE(fs::exists(dir_.Path("unreadable")));
}

}  // namespace
