/*
 * Tests WalkDirectory on a temporary tree, checking which paths it pushes into a queue. The Walk
 * helper runs the walk, closes the queue, drains it and sorts the result, since the file system
 * decides the listing order. The trees cover plain files, hidden files, a FIFO, links (including
 * dangling and cyclic ones), names with backslashes and an aborted scan.
 */
#include "scan/walker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/run_settings.h"
#include "core/test_util.h"
#include "mwdb/queue.h"

namespace fs = std::filesystem;

namespace {

class WalkerTest : public testing::Test {
 protected:
  // ScanAborted is global and one test sets it, so it is cleared before each test.
  void SetUp() override {
    Settings = RunSettings{};
    ScanAborted = false;
  }

  void MakeFile(const std::string& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << relative;
  }

  // The paths pushed by a walk of the root, sorted (the listing order is the file system's).
  std::vector<std::string> Walk(const std::string& suffix = "") {
    TMwdbStringQueue queue(0);
    WalkDirectory(root_.string() + suffix, queue);
    queue.Close();
    std::vector<std::string> pushed;
    for (std::string path; queue.Pop(path);) pushed.push_back(path);
    std::sort(pushed.begin(), pushed.end());
    return pushed;
  }

  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

  TempDir temp_;
  const fs::path root_ = temp_.Dir();
};

// Directories, the empty one included, are never pushed. The dot-file and the FIFO are pushed like
// regular files.
TEST_F(WalkerTest, PushesEveryNonDirectoryDepthFirst) {
  MakeFile("a");
  MakeFile("b");
  MakeFile(".hidden");
  MakeFile("d/c");
  MakeFile("d/e/f");
  fs::create_directory(root_ / "empty");
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);

  EXPECT_EQ(Walk(), (std::vector<std::string>{Path(".hidden"), Path("a"), Path("b"), Path("d/c"),
                                              Path("d/e/f"), Path("pipe")}));
}

// dir_link leads to d, which is not yet on the walk path, so it is walked again as "dir_link/c".
// to_root and to_self lead back to directories already on the path, so they are skipped. The
// dangling link is Undescribed and dropped.
TEST_F(WalkerTest, FollowsLinksButNeverDanglingOnesOrCycles) {
  MakeFile("a");
  MakeFile("d/c");
  fs::create_symlink(root_ / "a", root_ / "file_link");
  fs::create_symlink(root_ / "d", root_ / "dir_link");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  fs::create_symlink(root_, root_ / "d" / "to_root");
  fs::create_symlink(".", root_ / "d" / "to_self");

  EXPECT_EQ(Walk(), (std::vector<std::string>{Path("a"), Path("d/c"), Path("dir_link/c"),
                                              Path("file_link")}));
}

// A backslash inside a name sends the path through AbsolutePath, which treats it as a separator:
// "x\y" becomes "x/y".
TEST_F(WalkerTest, BackslashInANameBecomesASeparator) {
  MakeFile("x\\y");
  MakeFile("p\\q/r");

  EXPECT_EQ(Walk(), (std::vector<std::string>{Path("p/q/r"), Path("x/y")}));
}

// The root is given with a trailing "/", and the child prefix does not add a second one.
TEST_F(WalkerTest, TrailingSeparatorIsNotDoubled) {
  MakeFile("d/c");
  EXPECT_EQ(Walk("/"), std::vector<std::string>{Path("d/c")});
}

// Walk returns before opening the root's listing once ScanAborted is already set.
TEST_F(WalkerTest, AbortedScanListsNothing) {
  MakeFile("a");
  ScanAborted = true;
  EXPECT_EQ(Walk(), std::vector<std::string>{});
}

}  // namespace
