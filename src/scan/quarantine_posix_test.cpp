/*
 * Exercises QuarantineAction on a POSIX file system. Each test works in a fresh temporary
 * directory holding the quarantine directory q. It runs actions through Act with ShowErrors on
 * while capturing what they print, and checks every counter at once as one NonZero string. Several
 * tests change the path between taking the scanned identity and acting, to check that such a
 * change ends in one error and leaves both files and the quarantine untouched. Links on the way to
 * the file are followed.
 */
#include "scan/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "app/settings.h"

namespace fs = std::filesystem;

namespace {

// The counters that are not zero, as "Name=value" words, so one expectation shows every change.
std::string NonZero(const ScanCounters& c) {
  std::ostringstream out;
  // Each nonzero counter is followed by a space, so an expectation such as "Copied=4 " ends in
  // one, and "" means that nothing changed.
  auto add = [&out](const char* name, int64_t value) {
    if (value != 0) out << name << '=' << value << ' ';
  };
  add("FilesScanned", c.FilesScanned);
  add("BytesScanned", c.BytesScanned);
  add("ExactMatches", c.ExactMatches);
  add("Variants", c.Variants);
  add("PrekeyHits", c.PrekeyHits);
  add("Deleted", c.Deleted);
  add("Copied", c.Copied);
  add("Moved", c.Moved);
  add("Errors", c.Errors);
  return out.str();
}

class QuarantineActionTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, hence the writable data() of a local string.
    std::string pattern = (fs::temp_directory_path() / "quarantine_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    quarantine_ = root_ / "q";
    fs::create_directory(quarantine_);
    // Settings is shared across tests; it is reset here and in TearDown so that only QuarantineDir
    // carries over into the test.
    Settings = RunSettings{};
    Settings.QuarantineDir = quarantine_.string();
  }
  void TearDown() override {
    Settings = RunSettings{};
    fs::remove_all(root_);
  }

  std::string MakeFile(const fs::path& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // What the scan saw at path, links followed; zero when nothing is there.
  static FileIdentity Identity(const std::string& path) {
    struct stat status;
    // A path with nothing behind it gives the zero identity, which no scanned file matches.
    if (stat(path.c_str(), &status) != 0) return {};
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  }

  // Runs one action with -err on the file scanned as identity and returns what it printed.
  std::string Act(Action action, const std::string& path, const FileIdentity& identity,
                  bool variant = false) {
    Settings.Act = action;
    Settings.ShowErrors = true;
    // Failure lines go to stdout, so capturing it lets each test compare the exact line.
    testing::internal::CaptureStdout();
    QuarantineAction(path, identity, "Demo.Agent/X", variant, counters_);
    return testing::internal::GetCapturedStdout();
  }

  // The same on the file that is at path now.
  std::string Act(Action action, const std::string& path, bool variant = false) {
    // The identity is taken just before acting, so the path still leads to the scanned file.
    return Act(action, path, Identity(path), variant);
  }

  static std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  fs::path quarantine_;
  ScanCounters counters_;
};

TEST_F(QuarantineActionTest, NoneDoesNothing) {
  const std::string file = MakeFile("a/setup.exe", "one");
  EXPECT_EQ(Act(Action::ActionNone, file), "");
  EXPECT_EQ(NonZero(counters_), "");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(quarantine_));
}

// The first copy of a name takes it bare; the next ones take _1 and _2 before ".exe". The
// variant's name differs, so it needs no number.
TEST_F(QuarantineActionTest, CopiesUnderNumberedNamesBeforeTheExtension) {
  const std::string first = MakeFile("a/setup.exe", "one");
  const std::string second = MakeFile("b/setup.exe", "two");
  const std::string third = MakeFile("c/setup.exe", "three");
  for (const std::string& file : {first, second, third}) {
    EXPECT_EQ(Act(Action::ActionCopy, file), "");
  }
  EXPECT_EQ(Act(Action::ActionCopy, first, true), "");

  EXPECT_EQ(NonZero(counters_), "Copied=4 ");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "one");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_1.exe"), "two");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_2.exe"), "three");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.Variant.setup.exe"), "one");
  EXPECT_TRUE(fs::exists(first) && fs::exists(second) && fs::exists(third));
}

// A dangling link under the first name counts as taken. The copy moves on to _1, and the link's
// target is never created.
TEST_F(QuarantineActionTest, CopyNeverWritesThroughALinkPlantedUnderTheName) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const fs::path victim = root_ / "elsewhere" / "victim";
  fs::create_directory(victim.parent_path());
  fs::create_symlink(victim, quarantine_ / "Demo.Agent_X.setup.exe");

  EXPECT_EQ(Act(Action::ActionCopy, file), "");
  EXPECT_EQ(NonZero(counters_), "Copied=1 ");
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_TRUE(fs::is_symlink(quarantine_ / "Demo.Agent_X.setup.exe"));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_1.exe"), "payload");
}

// An existing file holds the first name; an unchanged inode under _1 shows the file was renamed,
// not copied.
TEST_F(QuarantineActionTest, MoveRenamesTheSameFileWithoutReplacing) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  MakeFile("q/Demo.Agent_X.setup.exe", "earlier");
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  EXPECT_EQ(Act(Action::ActionMove, file), "");
  EXPECT_EQ(NonZero(counters_), "Moved=1 ");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "earlier");
  struct stat after;
  ASSERT_EQ(stat((quarantine_ / "Demo.Agent_X.setup_1.exe").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Runs only where /dev/shm is a separate, writable file system: the rename fails across devices,
// so Move takes the copy-then-remove path.
TEST_F(QuarantineActionTest, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
  struct stat here, shm;
  if (stat(root_.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable second file system at /dev/shm";
  }
  std::string pattern = "/dev/shm/quarantine_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path file = fs::path(pattern) / "setup.exe";
  std::ofstream(file, std::ios::binary) << "payload";

  const std::string printed = Act(Action::ActionMove, file.string());
  fs::remove_all(pattern);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(NonZero(counters_), "Moved=1 ");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "payload");
}

// Identity follows the link to the file, so the link's name passes the identity check, and
// unlinkat removes only the link; the file is then deleted as a variant.
TEST_F(QuarantineActionTest, DeleteRemovesALinkNotItsTarget) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const fs::path link = root_ / "a" / "link.exe";
  fs::create_symlink(file, link);

  EXPECT_EQ(Act(Action::ActionDelete, link.string()), "");
  EXPECT_EQ(Act(Action::ActionDelete, file, true), "");
  EXPECT_EQ(NonZero(counters_), "Deleted=2 ");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(QuarantineActionTest, EachFailureCountsOneErrorAndPrintsItsLine) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const std::string gone = (root_ / "a" / "gone.exe").string();
  const std::string target = (quarantine_ / "Demo.Agent_X.setup.exe").string();

  // gone.exe does not exist, so its identity is zero and the delete fails.
  EXPECT_EQ(Act(Action::ActionDelete, gone), "  [!] delete failed: " + gone + "\n");
  // With q removed, both the copy and the move fall back to a copy that fails, and each reports
  // the first name tried.
  fs::remove(quarantine_);
  EXPECT_EQ(Act(Action::ActionCopy, file), "  [!] copy failed: " + file + " -> " + target + "\n");
  EXPECT_EQ(Act(Action::ActionMove, file), "  [!] move failed: " + file + " -> " + target + "\n");
  EXPECT_EQ(NonZero(counters_), "Errors=3 ");
  EXPECT_EQ(Content(file), "payload");

  // Without ShowErrors the failure still counts, but nothing is printed.
  Settings.ShowErrors = false;
  testing::internal::CaptureStdout();
  QuarantineAction(file, Identity(file), "Demo", false, counters_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(NonZero(counters_), "Errors=4 ");
}

// Between the scan and the action someone who owns a directory on the path replaces the file,
// or swaps the directory for a link to another one that holds a file of the same name: the
// action must touch neither the file now under the path nor the scanned one.
TEST_F(QuarantineActionTest, ActsOnNothingWhenThePathNoLongerLeadsToTheScannedFile) {
  const std::string path = (root_ / "a" / "setup.exe").string();
  const std::string target = (quarantine_ / "Demo.Agent_X.setup.exe").string();
  struct {
    Action action;
    std::string line;
  } actions[] = {
      {Action::ActionDelete, "  [!] delete failed: " + path + "\n"},
      {Action::ActionCopy, "  [!] copy failed: " + path + " -> " + target + "\n"},
      {Action::ActionMove, "  [!] move failed: " + path + " -> " + target + "\n"},
  };
  // The first swap renames another file over the path, giving it a new inode. The second moves the
  // directory aside and puts a link to another directory, holding a file of the same name, in its
  // place.
  const std::function<void()> swaps[] = {
      [&] { fs::rename(MakeFile("a/replacement", "someone else's"), path); },
      [&] {
        fs::rename(root_ / "a", root_ / "a.scanned");
        MakeFile("system/setup.exe", "someone else's");
        fs::create_directory_symlink(root_ / "system", root_ / "a");
      },
  };
  for (const auto& swap : swaps) {
    for (const auto& c : actions) {
      // Every round starts with a fresh a, and a.scanned is cleared, so the rounds do not leak
      // into one another.
      fs::remove_all(root_ / "a");
      fs::remove_all(root_ / "a.scanned");
      // The identity is taken before the swap, as the scan would have seen it.
      const FileIdentity scanned = Identity(MakeFile("a/setup.exe", "payload"));
      swap();
      counters_ = ScanCounters{};
      EXPECT_EQ(Act(c.action, path, scanned), c.line);
      EXPECT_EQ(NonZero(counters_), "Errors=1 ") << c.line;
      EXPECT_EQ(Content(path), "someone else's") << c.line;
      EXPECT_TRUE(fs::is_empty(quarantine_)) << c.line;
    }
  }
  // The last round, a directory swap, left the scanned file under a.scanned; its content is
  // untouched.
  EXPECT_EQ(Content(root_ / "a.scanned" / "setup.exe"), "payload");
}

// Links on the way to the file (a linked target directory) are the walk's own road; the
// identity check, not a ban on links, is what protects.
TEST_F(QuarantineActionTest, ActsThroughALinkedDirectory) {
  const std::string real = MakeFile("real/setup.exe", "payload");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  const std::string path = (root_ / "linked" / "setup.exe").string();
  // The copy takes the bare name, so the move that follows finds it taken and renames the file to
  // _1.
  EXPECT_EQ(Act(Action::ActionCopy, path), "");
  EXPECT_EQ(Act(Action::ActionMove, path), "");
  EXPECT_EQ(NonZero(counters_), "Copied=1 Moved=1 ");
  EXPECT_FALSE(fs::exists(real));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_1.exe"), "payload");

  // A new file under the same real directory shows that delete also reaches it through the linked
  // path.
  const std::string again = MakeFile("real/setup.exe", "payload");
  EXPECT_EQ(Act(Action::ActionDelete, path), "");
  EXPECT_EQ(NonZero(counters_), "Deleted=1 Copied=1 Moved=1 ");
  EXPECT_FALSE(fs::exists(again));
}

}  // namespace
