/*
 * Checks the POSIX path functions against real files, links and environment variables in a
 * temporary directory. The search test removes one copy at a time to expose each place
 * FindDataFile looks, and the existence test separates followed links from dangling ones.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/test_util.h"

namespace {

namespace fs = std::filesystem;

using PathsTest = InTempDirTest;

TEST_F(PathsTest, FindDataFileLooksInWorkingDirectoryThenBesideProgramThenAlongPath) {
  // The process id keeps the name apart from other runs, since one copy is written beside the
  // program, outside the temporary directory.
  const std::string name = "find-test-" + std::to_string(getpid()) + ".mwdb";
  fs::create_directories(dir_.Path("first"));
  fs::create_directories(dir_.Path("second"));
  const std::string in_first = dir_.Write("first/" + name, "x");
  dir_.Write("second/" + name, "x");
  const std::string beside_program = ProgramDirectory() + name;
  dir_.Write(name, "x");
  TempDir::WriteAt(beside_program, "x");

  // Empty elements and a missing directory lead the list; the quoted first entry ends in "/" so
  // the found path shows how it is joined.
  ScopedEnvironment path("PATH", "::" + dir_.Path("missing") + ":\"" + dir_.Path("first") +
                                     "/\":" + dir_.Path("second"));
  EXPECT_EQ(FindDataFile(name), name);
  fs::remove(name);
  EXPECT_EQ(FindDataFile(name), beside_program);
  fs::remove(beside_program);
  EXPECT_EQ(FindDataFile(name), in_first);  // quotes dropped, no second separator
  fs::remove(in_first);
  EXPECT_EQ(FindDataFile(name), dir_.Path("second/" + name));

  // An empty PATH gives way to the "Path" spelling, which then supplies the search list.
  ScopedEnvironment empty_path("PATH", "");
  ScopedEnvironment other_spelling("Path", dir_.Path("second"));
  EXPECT_EQ(FindDataFile(name), dir_.Path("second/" + name));
  ScopedEnvironment no_path("PATH", std::nullopt);
  ScopedEnvironment no_other_spelling("Path", std::nullopt);
  // With neither variable set and no copy in the working directory or beside the program, the bare
  // name comes back as it was given.
  EXPECT_EQ(FindDataFile(name), name);
  EXPECT_EQ(FindDataFile(""), "");
}

TEST_F(PathsTest, ProgramDirectoryHoldsTheRunningProgram) {
  const std::string directory = ProgramDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.front(), '/');
  EXPECT_EQ(directory.back(), '/');
  // The test binary is named core_test, so the directory must hold it.
  EXPECT_TRUE(FileExists(directory + "core_test"));
}

// Nothing is looked up on disk: "/no-such/link/../z" folds to "/no-such/z", and a backslash is an
// ordinary character.
TEST_F(PathsTest, AbsolutePathIsTextual) {
  const std::string cwd = fs::current_path().string();
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", cwd},
      {".", cwd},
      {"a/b/../c/./d", cwd + "/a/c/d"},
      {"a\\b\\", cwd + "/a\\b\\"},
      {"/", "/"},
      {"/..", "/"},
      {"/x/../../..", "/"},
      {"//x//./y/", "/x/y"},
      {"/x/y/..", "/x"},
      {"/no-such/link/../z", "/no-such/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsolutePath(c.path), c.expected) << c.path;
}

TEST_F(PathsTest, ExistenceTests) {
  dir_.Write("file", "x");
  fs::create_directory(dir_.Path("dir"));
  fs::create_symlink("file", dir_.Path("link-to-file"));
  fs::create_symlink("dir", dir_.Path("link-to-dir"));
  // A link to a missing target is an entry but neither a file nor a directory.
  fs::create_symlink("gone", dir_.Path("dangling"));
  const struct {
    const char* name;
    bool file;
    bool directory;
    bool entry;
  } cases[] = {
      {"file", true, false, true},         {"dir", false, true, true},
      {"link-to-file", true, false, true}, {"link-to-dir", false, true, true},
      {"dangling", false, false, true},    {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(dir_.Path(c.name)), c.file) << c.name;
    EXPECT_EQ(DirectoryExists(dir_.Path(c.name)), c.directory) << c.name;
    EXPECT_EQ(EntryExists(dir_.Path(c.name)), c.entry) << c.name;
  }
}

}  // namespace
