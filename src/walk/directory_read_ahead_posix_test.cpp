#include "walk/directory_read_ahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/test_util.h"

namespace fs = std::filesystem;

namespace {

FileIdentity IdentityOf(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// Whatever a hostile tree puts under a hinted name, only a directory of the hinted device is
// listed: never a pipe (opened, its writer would go on), a link, a file, another mount, or the
// quarantine.
TEST(ReadListingAheadTest, ListsOnlyTheHintedDeviceDirectoriesNeverLinksOrPipes) {
  const TempDir dir;
  const fs::path root = dir.Dir();
  fs::create_directories(root / "sub/deeper");
  fs::create_directories(root / "quarantine");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(root / "sub", root / "link");
  fs::create_directory_symlink("/proc", root / "proc_link");
  { std::ofstream(root / "file") << "x"; }
  const uint64_t device = IdentityOf(root).device;
  const FileIdentity quarantine = IdentityOf(root / "quarantine");
  std::vector<char> scratch(4096);
  const std::atomic<bool> stopping = false;
  struct {
    fs::path path;
    uint64_t device;
    bool listed;
  } const cases[] = {
      {root / "sub", device, true},
      {root / "sub/deeper", device, true},
      {root / "sub", device + 1, false},  // a mount met on the way: the walk's to judge
      {root / "pipe", device, false},
      {root / "link", device, false},
      {root / "proc_link", device, false},
      {root / "file", device, false},
      {root / "quarantine", device, false},
      {root / "missing", device, false},
  };
  for (const auto& [path, on_device, listed] : cases) {
    EXPECT_EQ(ReadListingAhead(path, on_device, quarantine, stopping, scratch), listed) << path;
  }
}

// Many more hints than slots, then the walk ends: the threads stop without serving the rest.
TEST(DirectoryReadAheadTest, EndsWithHintsStillPending) {
  const TempDir dir;
  const uint64_t device = IdentityOf(dir.Dir()).device;
  for (int i = 0; i < 64; ++i) fs::create_directory(dir.Dir() / std::to_string(i));
  {
    DirectoryReadAhead read_ahead(std::nullopt);
    for (size_t i = 0; i < DirectoryHints::kSlots * 8; ++i) {
      read_ahead.Hint(dir.Root() + "/", std::to_string(i % 64), device);
    }
  }
}

}  // namespace
