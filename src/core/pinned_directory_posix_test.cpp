#include "core/pinned_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/test_util.h"

namespace fs = std::filesystem;

namespace {

// The user id of the other user that plants links and owns directories.
constexpr uid_t kOtherUser = 65534;

class OpenAsRootTest : public InTempDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    InTempDirTest::SetUp();
    chmod(dir_.Root().c_str(), 0700);
  }

  void MakeDirectory(const std::string& name, mode_t mode, uid_t owner = 0) {
    fs::create_directories(dir_.Path(name));
    ASSERT_EQ(chmod(dir_.Path(name).c_str(), mode), 0);
    ASSERT_EQ(chown(dir_.Path(name).c_str(), owner, owner), 0);
  }

  void MakeLink(const std::string& name, const std::string& target, uid_t owner = 0) {
    fs::create_symlink(target, dir_.Path(name));
    ASSERT_EQ(lchown(dir_.Path(name).c_str(), owner, owner), 0);
  }
};

// Each path as root resolves it: through root's own links and directories (sticky shared ones
// too) to the directory, created where missing; refused at the first component that another
// user could point elsewhere or fill, which the refusal names.
TEST_F(OpenAsRootTest, FollowsOnlyWhatRootControls) {
  MakeDirectory("real", 0755);
  MakeDirectory("theirs", 0755, kOtherUser);
  MakeDirectory("shared", 0777);
  MakeDirectory("sticky", 01777);
  MakeLink("root-link", "real");
  MakeLink("root-link-around", dir_.Path("sticky") + "/../real/.");
  MakeLink("planted", "real", kOtherUser);
  dir_.Write("file", "not a directory");
  const std::string top = dir_.Root() + "/";
  struct {
    const char* path;
    RootPin outcome;
    std::string refusal;
    const char* leads_to;
  } cases[] = {
      {"new/q", RootPin::Opened, "", "new/q"},
      {"root-link/q", RootPin::Opened, "", "real/q"},
      {"root-link-around/q2", RootPin::Opened, "", "real/q2"},
      {"sticky/q", RootPin::Opened, "", "sticky/q"},
      {"./real/../theirs", RootPin::Opened, "", "theirs"},
      {"planted", RootPin::Refused, top + "planted is a symbolic link owned by uid 65534, not root",
       nullptr},
      {"planted/q", RootPin::Refused,
       top + "planted is a symbolic link owned by uid 65534, not root", nullptr},
      {"theirs/q", RootPin::Refused, top + "theirs is owned by uid 65534, not root", nullptr},
      {"shared/q", RootPin::Refused, top + "shared is writable by group or others and not sticky",
       nullptr},
      {"file/q", RootPin::Failed, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PinnedDirectory directory;
    std::string refusal;
    EXPECT_EQ(directory.OpenAsRoot(c.path, refusal), c.outcome);
    EXPECT_EQ(refusal, c.refusal);
    if (c.leads_to == nullptr) {
      EXPECT_FALSE(directory.IsOpen());
      continue;
    }
    FileStatus status;
    struct stat expected;
    ASSERT_TRUE(directory.Status(status));
    ASSERT_EQ(stat(dir_.Path(c.leads_to).c_str(), &expected), 0);
    EXPECT_EQ(status.identity.inode, expected.st_ino);
  }
  EXPECT_FALSE(fs::exists(dir_.Path("shared/q")));
  EXPECT_FALSE(fs::exists(dir_.Path("theirs/q")));
  EXPECT_EQ(fs::status(dir_.Path("new/q")).permissions(), fs::perms::owner_all);
}

// A chain of root's own links is followed as far as the system follows one (40 links); one
// more, or a loop, fails at once with ELOOP rather than going round for ever.
TEST_F(OpenAsRootTest, FollowsAtMostFortyLinks) {
  MakeDirectory("real", 0755);
  MakeLink("chain0", "real");
  for (int link = 1; link <= 40; ++link) {
    MakeLink("chain" + std::to_string(link), "chain" + std::to_string(link - 1));
  }
  MakeLink("loop-a", "loop-b");
  MakeLink("loop-b", "loop-a");
  struct {
    const char* path;
    RootPin outcome;
  } cases[] = {
      {"chain39/q", RootPin::Opened},
      {"chain40/q", RootPin::Failed},
      {"loop-a/q", RootPin::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PinnedDirectory directory;
    std::string refusal;
    errno = 0;
    EXPECT_EQ(directory.OpenAsRoot(c.path, refusal), c.outcome);
    EXPECT_EQ(refusal, "");
    if (c.outcome == RootPin::Failed) {
      EXPECT_EQ(errno, ELOOP);
    }
  }
  EXPECT_TRUE(fs::is_directory(dir_.Path("real/q")));
}

}  // namespace
