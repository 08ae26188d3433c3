/*
 * Tests where NumberedName puts the number, and CopyFileData's results for content of several
 * chunks, an empty source, an existing file or directory, a missing subdirectory and a pinned
 * directory that was moved. Each FilesTest pins a fresh temporary root in SetUp.
 */
#include "mwdb/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(NumberedNameTest, CountsBeforeTheExtension) {
  const struct {
    const char* name;
    unsigned number;
    const char* expected;
  } cases[] = {
      {"Demo.Agent_X.setup.exe", 0, "Demo.Agent_X.setup.exe"},
      {"Demo.Agent_X.setup.exe", 2, "Demo.Agent_X.setup_2.exe"},
      {"Demo.README", 1, "Demo_1.README"},
      {".profile", 1, ".profile_1"},
      {"noext", kLastNameNumber, "noext_9999"},
      {"dir.d", 10, "dir_10.d"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberedName(c.name, c.number), c.expected) << c.name;
  // "_9999" is 5 bytes, so the longest numbered form of "x" is 6 bytes.
  EXPECT_EQ(NumberedName("x", kLastNameNumber).size(), 1 + kNameNumberBytes);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(directory_.Open(dir_.Root())); }

  // gtest's ASSERT macros need a void function, so this value-returning helper uses EXPECT.
  static ReadOnlyFile Opened(const std::string& path) {
    ReadOnlyFile file;
    EXPECT_TRUE(file.Open(path)) << path;
    return file;
  }

  TempDir dir_;
  PinnedDirectory directory_;
};

TEST_F(FilesTest, CopyFileDataCreatesTheTargetExclusively) {
  // 307207 bytes is two full 128 KiB chunks plus a 45063-byte tail, so both full and short reads
  // are exercised.
  const std::string content = PseudoRandomBytes(300 * 1024 + 7, 5);
  const ReadOnlyFile source = Opened(dir_.Write("source", content));
  EXPECT_EQ(CopyFileData(source, directory_, "copy"), CopyOutcome::Copied);
  EXPECT_EQ(ReadWholeFile(dir_.Path("copy")), content);
  // The empty source's first read returns 0, so nothing is written, yet the file is still created
  // and committed.
  EXPECT_EQ(CopyFileData(Opened(dir_.Write("empty", "")), directory_, "empty-copy"),
            CopyOutcome::Copied);
  EXPECT_EQ(ReadWholeFile(dir_.Path("empty-copy")), "");

  dir_.Write("existing", "keep");
  EXPECT_EQ(CopyFileData(source, directory_, "existing"), CopyOutcome::TargetExists);
  EXPECT_EQ(ReadWholeFile(dir_.Path("existing")), "keep");
  fs::create_directory(dir_.Path("directory"));
  // A directory under the name is also TargetExists, and nothing is created inside it.
  EXPECT_EQ(CopyFileData(source, directory_, "directory"), CopyOutcome::TargetExists);

  // The name leads into a subdirectory that does not exist, so creation fails with an error other
  // than a taken name.
  EXPECT_EQ(CopyFileData(source, directory_, "no-dir/copy"), CopyOutcome::Failed);
}

// The directory is held, not its path: a copy goes where the directory went.
TEST_F(FilesTest, CopyFileDataFollowsThePinnedDirectoryNotItsPath) {
  const TempDir other;
  const ReadOnlyFile source = Opened(other.Write("source", "content"));
  // The pinned directory moves away and an empty one takes its old path. The copy must still land
  // in the moved one.
  fs::rename(dir_.Dir(), other.Path("moved"));
  fs::create_directory(dir_.Dir());
  EXPECT_EQ(CopyFileData(source, directory_, "copy"), CopyOutcome::Copied);
  EXPECT_EQ(ReadWholeFile(other.Path("moved/copy")), "content");
  EXPECT_FALSE(fs::exists(dir_.Path("copy")));
}

}  // namespace
