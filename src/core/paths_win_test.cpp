#include "core/paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "core/test_util.h"

namespace {

namespace fs = std::filesystem;

using PathsTest = InTempDirTest;

TEST_F(PathsTest, AbsolutePathHasADriveAndBackslashes) {
  const std::string cwd = fs::current_path().string();
  const std::string drive = cwd.substr(0, 2);
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", cwd},
      {".", cwd},
      {"a/b/../c/./d", cwd + "\\a\\c\\d"},
      {"a\\b\\", cwd + "\\a\\b"},
      {"\\x\\..\\..\\y", drive + "\\y"},
      {drive + "\\", drive + "\\"},
      {drive + "\\no-such\\link\\..\\z", drive + "\\no-such\\z"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsolutePath(c.path), c.expected) << c.path;
}

TEST_F(PathsTest, ProgramDirectoryIsTheModulesDirectory) {
  const std::string directory = ProgramDirectory();
  ASSERT_GT(directory.size(), 3u);
  EXPECT_EQ(directory[1], ':');
  EXPECT_EQ(directory.back(), '\\');
  EXPECT_TRUE(FileExists(directory + "core_test.exe"));
}

TEST_F(PathsTest, FindDataFileSplitsPathAtSemicolons) {
  const std::string name = "find-test-" + std::to_string(GetCurrentProcessId()) + ".mwdb";
  fs::create_directories(dir_.Path("a;b"));
  fs::create_directories(dir_.Path("second"));
  const std::string in_second = AbsolutePath(dir_.Write("second\\" + name, "x"));
  dir_.Write("a;b\\" + name, "x");
  // Only ";" separates, so "a;b" is two elements, neither of which holds the file.
  ScopedEnvironment path("PATH", AbsolutePath(dir_.Path("a;b")) + ";;\"" +
                                     AbsolutePath(dir_.Path("second")) + "\\\"");
  EXPECT_EQ(FindDataFile(name), in_second);
}

TEST_F(PathsTest, ExistenceTests) {
  dir_.Write("file", "x");
  fs::create_directory(dir_.Path("dir"));
  const struct {
    const char* name;
    bool file;
    bool directory;
  } cases[] = {{"file", true, false}, {"dir", false, true}, {"missing", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(dir_.Path(c.name)), c.file) << c.name;
    EXPECT_EQ(DirectoryExists(dir_.Path(c.name)), c.directory) << c.name;
    EXPECT_EQ(EntryExists(dir_.Path(c.name)), c.file || c.directory) << c.name;
  }
}

}  // namespace
