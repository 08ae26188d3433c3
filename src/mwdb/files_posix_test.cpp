/*
 * Checks on POSIX that CopyFileData neither follows nor truncates a symlink under the target name,
 * that it fails on a source that opens but cannot be read, and that the copy gets mode 0600. The
 * fixture pins the temporary root before each test.
 */
#include "mwdb/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/test_util.h"

namespace {

namespace fs = std::filesystem;

class FilesPosixTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(directory_.Open(dir_.Root())); }
  TempDir dir_;
  PinnedDirectory directory_;
};

TEST_F(FilesPosixTest, CopyFileDataNeverWritesThroughALinkAndFailsOnAnUnreadableSource) {
  ReadOnlyFile source;
  ASSERT_TRUE(source.Open(dir_.Write("source", "content")));
  // The link dangles, so following it would create link-target.
  fs::create_symlink(dir_.Path("link-target"), dir_.Path("link"));
  EXPECT_EQ(CopyFileData(source, directory_, "link"), CopyOutcome::TargetExists);
  EXPECT_FALSE(fs::exists(dir_.Path("link-target")));

  // A directory opens but cannot be read: the read error is a failure, the started target stays.
  ReadOnlyFile directory;
  ASSERT_TRUE(directory.Open(dir_.Root()));
  EXPECT_EQ(CopyFileData(directory, directory_, "unreadable"), CopyOutcome::Failed);
  EXPECT_TRUE(fs::exists(dir_.Path("unreadable")));
}

TEST_F(FilesPosixTest, CopyFileDataMakesAPrivateFileWhateverTheSourceMode) {
  const std::string path = dir_.Write("source", "content");
  // The source gets every permission bit, so the 0600 result shows the mode is not taken from the
  // source.
  fs::permissions(path, fs::perms::all);
  ReadOnlyFile source;
  ASSERT_TRUE(source.Open(path));
  ASSERT_EQ(CopyFileData(source, directory_, "copy"), CopyOutcome::Copied);
  struct stat info;
  ASSERT_EQ(stat(dir_.Path("copy").c_str(), &info), 0);
  // The 07777 mask keeps the permission and setuid, setgid and sticky bits and drops the file-type
  // bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
