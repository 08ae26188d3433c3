#include "act/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "act/quarantine_test_fixture.h"
#include "mwdb/files.h"

namespace fs = std::filesystem;

namespace {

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

// A setgid quarantine passes its group on to what is created in it, and a renamed file keeps
// its owner: as root, both end root's own, user and group, and private.
TEST_F(QuarantineActionTest, AsRootWhatIsPlacedIsRootsInASetgidQuarantine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(chown(quarantine_.c_str(), 0, kOther), 0);
  ASSERT_EQ(chmod(quarantine_.c_str(), 02775), 0);
  const struct {
    Action action;
    const char* placed;
  } cases[] = {
      {Action::ActionCopy, "Demo.Agent_X.setup.exe"},
      {Action::ActionMove, "Demo.Agent_X.setup_1.exe"},
  };
  for (const auto& c : cases) {
    const std::string file = MakeFile("a/setup.exe", "payload");
    ASSERT_EQ(chown(file.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    EXPECT_EQ(Act(c.action, file), "");
    struct stat placed;
    ASSERT_EQ(lstat((quarantine_ / c.placed).c_str(), &placed), 0) << c.placed;
    EXPECT_EQ(placed.st_uid, 0u) << c.placed;
    EXPECT_EQ(placed.st_gid, 0u) << c.placed;
    EXPECT_EQ(placed.st_mode & 07777, 0600u) << c.placed;
  }
}

// The removed directory stays the run's quarantine: nothing can be put in it any more. (Windows
// removes a directory that is held open only once it is closed.)
TEST_F(QuarantineActionTest, CopyAndMoveFailOnceTheQuarantineIsRemoved) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  fs::remove(quarantine_);
  const std::string arrow = " -> " + (quarantine_ / "Demo.Agent_X.setup.exe").string() + "\n";
  EXPECT_EQ(Act(Action::ActionCopy, file), "  [!] copy failed: " + file + arrow);
  EXPECT_EQ(Act(Action::ActionMove, file), "  [!] move failed: " + file + arrow);
  EXPECT_EQ(NonZero(counters_), "Errors=2 ");
  EXPECT_EQ(Content(file), "payload");
  EXPECT_FALSE(fs::exists(quarantine_));
}

// The search for a free name ends: with every numbered name taken, the action fails.
TEST_F(QuarantineActionTest, FailsWhenEveryNumberedNameIsTaken) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  for (unsigned number = 0; number <= kLastNameNumber; ++number) {
    std::ofstream(quarantine_ / NumberedName("Demo.Agent_X.setup.exe", number));
  }
  const std::string arrow = " -> " + (quarantine_ / "Demo.Agent_X.setup_9999.exe").string() + "\n";
  EXPECT_EQ(Act(Action::ActionCopy, file), "  [!] copy failed: " + file + arrow);
  EXPECT_EQ(Act(Action::ActionMove, file), "  [!] move failed: " + file + arrow);
  EXPECT_EQ(NonZero(counters_), "Errors=2 ");
  EXPECT_EQ(Content(file), "payload");
}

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

TEST_F(QuarantineActionTest, DeleteRemovesALinkNotItsTarget) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const fs::path link = root_ / "a" / "link.exe";
  fs::create_symlink(file, link);

  EXPECT_EQ(Act(Action::ActionDelete, link.string()), "");
  EXPECT_EQ(Act(Action::ActionDelete, file, MatchKind::Variant), "");
  EXPECT_EQ(NonZero(counters_), "Deleted=2 ");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(file));
}

// The attack of a user who owns a directory on the path: the directory swapped for a link to
// another one that holds a file of the same name.
TEST_F(QuarantineActionTest, ActsOnNothingWhenADirectoryOnThePathBecomesALink) {
  ExpectNothingDoneAfter([&] {
    fs::rename(root_ / "a", root_ / "a.scanned");
    MakeFile("system/setup.exe", "someone else's");
    fs::create_directory_symlink(root_ / "system", root_ / "a");
  });
}

// Links on the way to the file (a linked target directory) are the walk's own road; the
// identity check, not a ban on links, is what protects.
TEST_F(QuarantineActionTest, ActsThroughALinkedDirectory) {
  const std::string real = MakeFile("real/setup.exe", "payload");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  const std::string path = (root_ / "linked" / "setup.exe").string();
  EXPECT_EQ(Act(Action::ActionCopy, path), "");
  EXPECT_EQ(Act(Action::ActionMove, path), "");
  EXPECT_EQ(NonZero(counters_), "Copied=1 Moved=1 ");
  EXPECT_FALSE(fs::exists(real));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_1.exe"), "payload");

  const std::string again = MakeFile("real/setup.exe", "payload");
  EXPECT_EQ(Act(Action::ActionDelete, path), "");
  EXPECT_EQ(NonZero(counters_), "Deleted=1 Copied=1 Moved=1 ");
  EXPECT_FALSE(fs::exists(again));
}

}  // namespace
