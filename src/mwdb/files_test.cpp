#include "mwdb/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/test_util.h"

namespace {

namespace fs = std::filesystem;

using FilesTest = InTempDirTest;

TEST_F(FilesTest, UniqueFileNameCountsBeforeTheExtension) {
  for (const char* taken :
       {"Demo.Agent_X.setup.exe", "Demo.Agent_X.setup_1.exe", "Demo.README", ".profile", "noext"}) {
    dir_.Write(taken, "x");
  }
  fs::create_directory(dir_.Path("dir.d"));
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"free.exe", "free.exe"},
      {"Demo.Agent_X.setup.exe", "Demo.Agent_X.setup_2.exe"},
      {"Demo.README", "Demo_1.README"},
      {".profile", ".profile_1"},
      {"noext", "noext_1"},
      {"dir.d", "dir_1.d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UniqueFileName(dir_.Path(c.name)), dir_.Path(c.expected)) << c.name;
  }
  EXPECT_EQ(UniqueFileName("noext"), "noext_1");
}

ReadOnlyFile Opened(const std::string& path) {
  ReadOnlyFile file;
  EXPECT_TRUE(file.Open(path)) << path;
  return file;
}

TEST_F(FilesTest, CopyFileDataCreatesTheTargetExclusively) {
  const std::string content = PseudoRandomBytes(300 * 1024 + 7, 5);
  const ReadOnlyFile source = Opened(dir_.Write("source", content));
  EXPECT_EQ(CopyFileData(source, dir_.Path("copy")), CopyOutcome::Copied);
  EXPECT_EQ(ReadWholeFile(dir_.Path("copy")), content);
  EXPECT_EQ(CopyFileData(Opened(dir_.Write("empty", "")), dir_.Path("empty-copy")),
            CopyOutcome::Copied);
  EXPECT_EQ(ReadWholeFile(dir_.Path("empty-copy")), "");

  dir_.Write("existing", "keep");
  EXPECT_EQ(CopyFileData(source, dir_.Path("existing")), CopyOutcome::TargetExists);
  EXPECT_EQ(ReadWholeFile(dir_.Path("existing")), "keep");

  EXPECT_EQ(CopyFileData(source, dir_.Path("no-dir/copy")), CopyOutcome::Failed);
}

}  // namespace
