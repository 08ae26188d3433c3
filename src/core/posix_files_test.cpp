#include "core/posix_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "core/test_util.h"
#include "core/test_util_posix.h"

namespace {

using PosixFilesTest = InTempDirTest;

std::string ReadAll(int descriptor) {
  char buffer[64];
  const ssize_t count = read(descriptor, buffer, sizeof buffer);
  close(descriptor);
  return count < 0 ? "" : std::string(buffer, static_cast<size_t>(count));
}

// Paths of twice and three times what one call takes, absolute and relative, one of them
// through a link that resolves within a piece, all lead to the file at the bottom.
TEST_F(PosixFilesTest, OpensAndStatsPathsOfAnyLength) {
  const std::string name(200, 'n');
  const std::string bottom = MakeDeepChain(dir_.Root(), name, 3 * PATH_MAX / 201);
  const std::string relative_bottom = bottom.substr(dir_.Root().size() + 1);
  ASSERT_EQ(symlink(name.c_str(), dir_.Path("alias").c_str()), 0);
  const int directory = OpenPath(bottom, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  const int file = openat(directory, "file", O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(file, "content", 7), 7);
  close(file);
  close(directory);

  for (const std::string& path : {bottom + "/file", relative_bottom + "/file",
                                  "alias" + relative_bottom.substr(name.size()) + "/file"}) {
    ASSERT_GT(path.size(), static_cast<size_t>(2 * PATH_MAX));
    EXPECT_EQ(ReadAll(OpenPath(path, O_RDONLY)), "content") << path.size();
    struct stat status;
    EXPECT_TRUE(StatPath(path, status));
    EXPECT_EQ(status.st_size, 7);
  }
  errno = 0;
  EXPECT_EQ(OpenPath(bottom + "/missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OpenPath(std::string(PATH_MAX, 'x'), O_RDONLY), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  RemoveTreeAt(AT_FDCWD, name.c_str());
}

// The reopened file is the one looked up, even once its name leads elsewhere.
TEST_F(PosixFilesTest, ReopensTheFileThatWasLookedUp) {
  dir_.Write("scanned", "scanned");
  dir_.Write("other", "other");
  const int found = OpenPath(dir_.Path("scanned"), O_PATH);
  ASSERT_GE(found, 0);
  ASSERT_EQ(rename(dir_.Path("other").c_str(), dir_.Path("scanned").c_str()), 0);
  EXPECT_EQ(ReadAll(ReopenForReading(found, geteuid())), "scanned");
  close(found);
}

// With the descriptor table full, an open waits for one to be closed instead of failing; only
// a table that stays full fails it, after a bounded wait.
TEST_F(PosixFilesTest, AFullDescriptorTableIsWaitedOn) {
  const std::string file = dir_.Path("file");
  close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  for (int descriptor; (descriptor = dup(0)) >= 0 && held.size() < 64;) held.push_back(descriptor);
  struct rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(held.back());  // no lower descriptor is free
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
  ASSERT_EQ(open(file.c_str(), O_RDONLY | O_CLOEXEC), -1);
  ASSERT_EQ(errno, EMFILE);

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(held.front());
  });
  const int opened = OpenPath(file, O_RDONLY);
  closer.join();
  EXPECT_GE(opened, 0);
  const int refused = OpenPath(file, O_RDONLY);
  const int error = errno;
  close(opened);
  for (size_t i = 1; i < held.size(); ++i) close(held[i]);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(error, EMFILE);
}

}  // namespace

namespace {

// Whatever the listing said of the entry, a named pipe under its name now is never opened for
// reading: a writer waiting for a reader would be let go.
TEST(OpenRegularTest, NeverOpensANamedPipe) {
  TempDir dir;
  const std::string pipe = dir.Path("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string link = dir.Path("link");
  ASSERT_EQ(symlink(pipe.c_str(), link.c_str()), 0);
  const OpenWatch watch(pipe);
  for (const std::string& path : {pipe, link}) {
    for (EntryType type : {EntryType::Regular, EntryType::GuardedRegular, EntryType::Unresolved,
                           EntryType::Special}) {
      ReadOnlyFile file;
      FileStatus status;
      EXPECT_EQ(file.OpenRegular(path, type, status), OpenOutcome::Failed) << path;
    }
  }
  EXPECT_FALSE(watch.Opened());
}

}  // namespace
