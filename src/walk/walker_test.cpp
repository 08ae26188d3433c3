#include "walk/walker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/run_settings.h"
#include "core/test_util.h"
#include "core/test_util_posix.h"
#include "mwdb/queue.h"

namespace fs = std::filesystem;

namespace {

using Pushed = std::vector<std::pair<std::string, EntryType>>;

class WalkerTest : public testing::Test {
 protected:
  void SetUp() override {
    Settings = RunSettings{};
    ScanAborted = false;
  }
  void TearDown() override { Settings = RunSettings{}; }

  void MakeFile(const std::string& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << relative;
  }

  // The entries pushed by a walk of dir (the root unless told), sorted (the listing order is
  // the file system's), with the walk's counters.
  Pushed WalkTypes(const std::string& dir) {
    TMwdbStringQueue queue(0, 0);
    counters_ = ScanCounters{};
    WalkDirectory(dir, queue, counters_, quarantine_);
    queue.Close();
    Pushed pushed;
    std::string path;
    EntryType type;
    while (queue.Pop(path, type)) pushed.emplace_back(path, type);
    std::sort(pushed.begin(), pushed.end());
    return pushed;
  }

  std::vector<std::string> Walk(const std::string& suffix = "") {
    std::vector<std::string> paths;
    for (const auto& [path, type] : WalkTypes(root_.string() + suffix)) paths.push_back(path);
    return paths;
  }

  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

  TempDir temp_;
  const fs::path root_ = temp_.Dir();
  ScanCounters counters_;
  std::optional<FileIdentity> quarantine_;
};

TEST_F(WalkerTest, PushesEveryNonDirectoryDepthFirstWithItsType) {
  MakeFile("a");
  MakeFile("b");
  MakeFile(".hidden");
  MakeFile("d/c");
  MakeFile("d/e/f");
  fs::create_directory(root_ / "empty");
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  fs::create_symlink(root_ / "a", root_ / "file_link");
  fs::create_symlink(root_ / "pipe", root_ / "pipe_link");
  fs::create_symlink("/dev/null", root_ / "device_link");
  // Where others may replace entries, as in the trees a scan must distrust.
  fs::permissions(root_, fs::perms::all);

  EXPECT_EQ(WalkTypes(root_.string()),
            (Pushed{{Path(".hidden"), EntryType::Regular},
                    {Path("a"), EntryType::Regular},
                    {Path("b"), EntryType::Regular},
                    {Path("d/c"), EntryType::Regular},
                    {Path("d/e/f"), EntryType::Regular},
                    {Path("device_link"), EntryType::Special},
                    {Path("file_link"), EntryType::Unresolved},
                    {Path("pipe"), EntryType::Special},
                    {Path("pipe_link"), EntryType::Special}}));
  EXPECT_EQ(counters_.Errors, 0);
}

// A regular file goes to the workers as GuardedRegular, to be opened at once, only where
// nobody but root and the running user can have replaced it since the listing: not in a
// directory others may write to (a sticky one included), not in one another user owns, not
// below a directory others could rename away or through a link, whose way is looked up again.
TEST_F(WalkerTest, TrustsTheListingOnlyWhereNobodyElseCanReplaceAnEntry) {
  const bool root = geteuid() == 0;
  struct {
    const char* dir;
    fs::perms perms;
    bool others_own;
    bool guarded;
  } cases[] = {
      {"mine", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec, false, true},
      {"group", fs::perms::owner_all | fs::perms::group_all, false, false},
      {"open", fs::perms::all, false, false},
      {"open/mine", fs::perms::owner_all, false, false},
      {"sticky", fs::perms::all | fs::perms::sticky_bit, false, false},
      {"sticky/mine", fs::perms::owner_all, false, true},
      {"sticky/theirs", fs::perms::owner_all, true, false},
      {"theirs", fs::perms::owner_all | fs::perms::others_exec, true, false},
  };
  MakeFile("file");
  Pushed expected{{Path("file"), EntryType::GuardedRegular}};
  for (const auto& c : cases) {
    if (c.others_own && !root) continue;
    MakeFile(std::string(c.dir) + "/file");
    expected.emplace_back(Path(std::string(c.dir) + "/file"),
                          c.guarded ? EntryType::GuardedRegular : EntryType::Regular);
  }
  for (const auto& c : cases) {
    if (c.others_own && !root) continue;
    if (c.others_own) {
      ASSERT_EQ(chown(Path(c.dir).c_str(), 65534, 65534), 0);
    }
    fs::permissions(root_ / c.dir, c.perms);
  }
  fs::create_symlink("mine", root_ / "link");
  expected.emplace_back(Path("link/file"), EntryType::Regular);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(WalkTypes(root_.string()), expected);

  // The walk's own target is judged by the way to it.
  EXPECT_EQ(WalkTypes(Path("sticky/mine")),
            (Pushed{{Path("sticky/mine/file"), EntryType::GuardedRegular}}));
  EXPECT_EQ(WalkTypes(Path("open/mine")), (Pushed{{Path("open/mine/file"), EntryType::Regular}}));
  EXPECT_EQ(WalkTypes(Path("link")), (Pushed{{Path("link/file"), EntryType::Regular}}));
}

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

// Levels l0 to l12, each holding two links x and y to the next: every path through them would
// be 2^12 paths to the file at the bottom.
TEST_F(WalkerTest, ADirectoryReachedThroughLinksIsWalkedOnce) {
  constexpr int kLevels = 12;
  MakeFile("l" + std::to_string(kLevels) + "/file");
  for (int i = 0; i < kLevels; ++i) {
    const fs::path level = root_ / ("l" + std::to_string(i));
    fs::create_directory(level);
    for (const char* link : {"x", "y"}) {
      fs::create_symlink("../l" + std::to_string(i + 1), level / link);
    }
  }
  const std::vector<std::string> pushed = Walk();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1], Path("l" + std::to_string(kLevels) + "/file"));
}

// A link into a directory that another link's walk reaches below its target: whichever link
// the listing gives first, the directory below is walked once under a link, not once per link.
TEST_F(WalkerTest, ADirectoryBelowALinkTargetIsWalkedOnceBelowLinks) {
  MakeFile("d/e/file");
  fs::create_symlink("d", root_ / "a");
  fs::create_symlink("d/e", root_ / "b");
  const std::vector<std::string> pushed = Walk();
  ASSERT_EQ(pushed.size(), 2u) << testing::PrintToString(pushed);
  EXPECT_TRUE(pushed[0] == Path("a/e/file") || pushed[0] == Path("b/file")) << pushed[0];
  EXPECT_EQ(pushed[1], Path("d/e/file"));
}

TEST_F(WalkerTest, NamesAreUsedAsTheSystemGaveThem) {
  MakeFile("x\\y");
  MakeFile("p\\q/r");

  EXPECT_EQ(Walk(), (std::vector<std::string>{Path("p\\q/r"), Path("x\\y")}));
}

TEST_F(WalkerTest, TrailingSeparatorIsNotDoubled) {
  MakeFile("d/c");
  EXPECT_EQ(Walk("/"), std::vector<std::string>{Path("d/c")});
}

TEST_F(WalkerTest, AbortedScanListsNothing) {
  MakeFile("a");
  ScanAborted = true;
  EXPECT_EQ(Walk(), std::vector<std::string>{});
}

// Known by the identity of the directory pinned at start-up, not by its path: a directory
// swapped in under that path since is walked, and the pinned one is not, however it is named now.
TEST_F(WalkerTest, NeverEntersThePinnedQuarantine) {
  MakeFile("a");
  MakeFile("q/stored");
  fs::create_symlink(root_ / "q", root_ / "q_link");
  FileStatus pinned;
  ASSERT_TRUE(ProbeFile(Path("q"), pinned));
  quarantine_ = pinned.identity;
  EXPECT_EQ(Walk(), std::vector<std::string>{Path("a")});

  fs::rename(root_ / "q", root_ / "q.old");
  MakeFile("q/swapped");
  EXPECT_EQ(Walk(), (std::vector<std::string>{Path("a"), Path("q/swapped"), Path("q_link/swapped")}));
}

// /proc and /sys below the target are not walked, however reached; a kernel-made target is,
// but its links to directories elsewhere (a process's working directory) are not followed.
TEST_F(WalkerTest, KernelMadeFileSystemsAreWalkedOnlyAsTheTarget) {
  MakeFile("a");
  fs::create_symlink("/proc", root_ / "proc");
  fs::create_symlink("/sys", root_ / "sys");
  EXPECT_EQ(Walk(), std::vector<std::string>{Path("a")});

  for (const auto& [path, type] : WalkTypes("/proc/self")) {
    EXPECT_EQ(path.find("/proc/self/cwd/"), std::string::npos) << path;
    EXPECT_EQ(path.find("/proc/self/root/"), std::string::npos) << path;
  }
  EXPECT_EQ(counters_.Errors, 0);
}

// Deeper than one path the system takes, and deeper than the walk keeps listings open: each
// level of the chain holds a second directory with a file, walked before or after the chain
// as the listing has it, so that released levels open their subdirectories again by path.
TEST_F(WalkerTest, WalksAnyDepthWithAFewDescriptors) {
  constexpr int kDepth = 200;
  const std::string name = "level-0123456789abcdefgh";
  const std::string bottom = MakeDeepChain(root_.string(), name, kDepth);
  ASSERT_GT(bottom.size(), static_cast<size_t>(PATH_MAX));
  std::vector<std::string> expected;
  int directory = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = root_.string();
  for (int i = 0; i <= kDepth; ++i) {
    ASSERT_EQ(mkdirat(directory, "side", 0755), 0);
    const int side = openat(directory, "side", O_RDONLY | O_DIRECTORY);
    close(openat(side, "file", O_WRONLY | O_CREAT, 0644));
    close(side);
    expected.push_back(path + "/side/file");
    const int next = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(directory);
    directory = next;
    path += "/" + name;
  }
  std::sort(expected.begin(), expected.end());

  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit few = saved;
  few.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 40);
  setrlimit(RLIMIT_NOFILE, &few);
  const std::vector<std::string> pushed = Walk();
  setrlimit(RLIMIT_NOFILE, &saved);
  RemoveTreeAt(AT_FDCWD, (root_ / name).c_str());

  EXPECT_EQ(pushed, expected);
  EXPECT_EQ(counters_.Errors, 0);
}

// A directory that cannot be opened for want of descriptors hides what it holds: an error,
// named with -err, unlike one refused by its permissions.
TEST_F(WalkerTest, ADirectoryThatCannotBeOpenedIsAnError) {
  MakeFile("d/c");
  Settings.ShowErrors = true;
  testing::internal::CaptureStdout();
  const int lowest_free = dup(0);
  close(lowest_free);
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  setrlimit(RLIMIT_NOFILE, &none);
  const std::vector<std::string> pushed = Walk();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  [!] directory read failed: " + root_.string() + "/\n");
  EXPECT_TRUE(pushed.empty());
  EXPECT_EQ(counters_.Errors, 1);
}

}  // namespace
