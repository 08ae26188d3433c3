#include "mwdb/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "mwdb/test_util.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the lifetime of the object (unset when value is none).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnvironment() { Set(old_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    value ? setenv(name_, value->c_str(), 1) : unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_directory_ = fs::current_path();
    fs::current_path(dir_.Root());
  }
  void TearDown() override { fs::current_path(old_directory_); }

  TempDir dir_;
  fs::path old_directory_;
};

TEST_F(FilesTest, FindDataFileLooksInWorkingDirectoryThenBesideProgramThenAlongPath) {
  const std::string name = "find-test-" + std::to_string(getpid()) + ".mwdb";
  fs::create_directories(dir_.Path("first"));
  fs::create_directories(dir_.Path("second"));
  const std::string in_first = dir_.Write("first/" + name, "x");
  dir_.Write("second/" + name, "x");
  const std::string beside_program = ProgramDirectory() + name;
  dir_.Write(name, "x");
  TempDir::WriteAt(beside_program, "x");

  ScopedEnvironment path("PATH", "::" + dir_.Path("missing") + ":\"" + dir_.Path("first") +
                                     "/\":" + dir_.Path("second"));
  EXPECT_EQ(FindDataFile(name), name);
  fs::remove(name);
  EXPECT_EQ(FindDataFile(name), beside_program);
  fs::remove(beside_program);
  EXPECT_EQ(FindDataFile(name), in_first);  // quotes dropped, no second separator
  fs::remove(in_first);
  EXPECT_EQ(FindDataFile(name), dir_.Path("second/" + name));

  ScopedEnvironment empty_path("PATH", "");
  ScopedEnvironment other_spelling("Path", dir_.Path("second"));
  EXPECT_EQ(FindDataFile(name), dir_.Path("second/" + name));
  ScopedEnvironment no_path("PATH", std::nullopt);
  ScopedEnvironment no_other_spelling("Path", std::nullopt);
  EXPECT_EQ(FindDataFile(name), name);
  EXPECT_EQ(FindDataFile(""), "");
}

TEST_F(FilesTest, FindDataFileSkipsDirectories) {
  fs::create_directories(dir_.Path("dir/virscan-dir.mwdb"));
  ScopedEnvironment path("PATH", dir_.Path("dir"));
  EXPECT_EQ(FindDataFile("virscan-dir.mwdb"), "virscan-dir.mwdb");
}

TEST_F(FilesTest, ProgramDirectoryHoldsTheRunningProgram) {
  const std::string directory = ProgramDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.front(), '/');
  EXPECT_EQ(directory.back(), '/');
  EXPECT_TRUE(FileExists(directory + "mwdb_test"));
}

TEST_F(FilesTest, AbsolutePathIsTextual) {
  const std::string cwd = fs::current_path().string();
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", cwd},
      {".", cwd},
      {"a/b/../c/./d", cwd + "/a/c/d"},
      {"a\\b\\", cwd + "/a/b"},
      {"/", "/"},
      {"/..", "/"},
      {"/x/../../..", "/"},
      {"//x//./y/", "/x/y"},
      {"/x/y/..", "/x"},
      {"/no-such/link/../z", "/no-such/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsolutePath(c.path), c.expected) << c.path;
}

TEST_F(FilesTest, ExistenceTests) {
  dir_.Write("file", "x");
  fs::create_directory(dir_.Path("dir"));
  fs::create_symlink("file", dir_.Path("link-to-file"));
  fs::create_symlink("dir", dir_.Path("link-to-dir"));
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

TEST_F(FilesTest, CreateDirectoriesMakesParentsAndStopsAtAFile) {
  EXPECT_TRUE(CreateDirectories(dir_.Path("a/b/c")));
  EXPECT_TRUE(DirectoryExists(dir_.Path("a/b/c")));
  EXPECT_TRUE(CreateDirectories(dir_.Path("a/b/c/")));
  EXPECT_TRUE(CreateDirectories("relative/one"));
  EXPECT_TRUE(DirectoryExists(dir_.Path("relative/one")));
  dir_.Write("a/file", "x");
  EXPECT_FALSE(CreateDirectories(dir_.Path("a/file/d")));
  EXPECT_FALSE(CreateDirectories(dir_.Path("a/file")));
}

TEST_F(FilesTest, UniqueFileNameCountsBeforeTheExtension) {
  for (const char* taken :
       {"Demo.Agent_X.setup.exe", "Demo.Agent_X.setup_1.exe", "Demo.README", ".profile", "noext"}) {
    dir_.Write(taken, "x");
  }
  fs::create_directory(dir_.Path("dir.d"));
  fs::create_symlink("gone", dir_.Path("dangling.bin"));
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
      {"dangling.bin", "dangling_1.bin"},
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

  fs::create_symlink(dir_.Path("link-target"), dir_.Path("link"));
  EXPECT_EQ(CopyFileData(source, dir_.Path("link")), CopyOutcome::TargetExists);
  EXPECT_FALSE(fs::exists(dir_.Path("link-target")));

  // A directory opens but cannot be read: the read error is a failure, the started target stays.
  EXPECT_EQ(CopyFileData(Opened(dir_.Root()), dir_.Path("unreadable")), CopyOutcome::Failed);
  EXPECT_TRUE(fs::exists(dir_.Path("unreadable")));
  EXPECT_EQ(CopyFileData(source, dir_.Path("no-dir/copy")), CopyOutcome::Failed);
}

}  // namespace
