#include "core/paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "core/new_file.h"
#include "core/process.h"
#include "core/test_util.h"
#include "core/wide_path.h"

namespace {

namespace fs = std::filesystem;

using PathsTest = InTempDirTest;

// The system's full path, in the long form so that the names appended to it are taken verbatim.
TEST_F(PathsTest, AbsolutePathIsTheFullPathInTheLongForm) {
  const std::string cwd = "\\\\?\\" + fs::current_path().string();
  const std::string drive = cwd.substr(0, 6);
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", cwd},
      {".", cwd},
      {"a/b/../c/./d", cwd + "\\a\\c\\d"},
      {"a\\b\\", cwd + "\\a\\b"},
      {"\\x\\..\\..\\y", drive + "\\y"},
      {drive.substr(4) + "\\", drive + "\\"},
      {drive.substr(4) + "\\no-such\\link\\..\\z", drive + "\\no-such\\z"},
      {"\\\\server\\share\\dir\\", "\\\\?\\UNC\\server\\share\\dir"},
      // Already in the long form: never normalised again.
      {drive + "\\x.\\..\\y ", drive + "\\x.\\..\\y "},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsolutePath(c.path), c.expected) << c.path;
}

TEST_F(PathsTest, ProgramDirectoryIsTheModulesDirectory) {
  const std::string directory = ProgramDirectory();
  ASSERT_TRUE(directory.starts_with("\\\\?\\")) << directory;
  EXPECT_EQ(directory[5], ':');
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

// "\xCE\xA9" (omega) is outside the ANSI code page, which is all that the narrow environment
// could give.
TEST_F(PathsTest, FindDataFileTakesPathAsTheSystemHoldsIt) {
  const std::string name = "find-test-" + std::to_string(GetCurrentProcessId()) + ".mwdb";
  const std::string directory = AbsolutePath(dir_.Path("\xCE\xA9"));
  ASSERT_TRUE(CreateDirectories(directory));
  NewFile file;
  ASSERT_EQ(file.Create(directory + "\\" + name), CreateOutcome::Created);
  ASSERT_TRUE(file.Close());
  const std::wstring old_path = Utf16(EnvironmentValue("PATH"));
  SetEnvironmentVariableW(L"PATH", Utf16(directory).c_str());
  const std::string found = FindDataFile(name);
  SetEnvironmentVariableW(L"PATH", old_path.c_str());
  EXPECT_EQ(found, directory + "\\" + name);
}

// Each name, or the length, is one that the system's rules for paths would change or refuse;
// in the long form each is the name on disk, and no sibling is taken for it.
TEST(LongFormTest, NamesAreTakenAsTheyAre) {
  const TempDir scratch(AbsolutePath(fs::temp_directory_path().string()));
  const std::string deep = scratch.Root() + "\\" + std::string(100, 'd') + "\\" +
                           std::string(100, 'e') + "\\" + std::string(100, 'f');
  ASSERT_TRUE(CreateDirectories(deep + "\\dir."));
  EXPECT_TRUE(DirectoryExists(deep + "\\dir."));
  EXPECT_FALSE(EntryExists(deep + "\\dir"));
  const std::string names[] = {"x.", "trail ", "aux.txt", "CON"};
  for (const std::string& name : names) {
    NewFile file;
    ASSERT_EQ(file.Create(deep + "\\" + name), CreateOutcome::Created) << name;
    ASSERT_TRUE(file.Close());
    EXPECT_TRUE(FileExists(deep + "\\" + name)) << name;
  }
  EXPECT_FALSE(EntryExists(deep + "\\x"));
  EXPECT_FALSE(EntryExists(deep + "\\trail"));
  // Named as a user would type it, past 259 characters: the system's rules, without its limit.
  const std::string typed = deep.substr(4);
  EXPECT_TRUE(DirectoryExists(typed + "\\..\\" + std::string(100, 'f')));
  EXPECT_FALSE(DirectoryExists(typed + "\\dir."));
  // The library's own removal takes none of these names.
  for (const std::string& name : names) RemoveFile(deep + "\\" + name);
  for (std::string directory = deep + "\\dir."; directory.size() > scratch.Root().size();
       directory.resize(directory.rfind('\\'))) {
    RemoveDirectoryW(Utf16(directory).c_str());
  }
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
