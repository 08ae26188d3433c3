#include "scan/batch_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/posix_files.h"
#include "core/test_util.h"
#include "core/test_util_posix.h"

namespace fs = std::filesystem;

namespace {

// What the plain path finds of a Regular or GuardedRegular entry that is still a regular file
// (no link, pipe or device): status and ComputeFingerprint; nothing for anything else.
BatchedFile PlainPath(const std::string& path, EntryType type) {
  BatchedFile expected;
  expected.path = path;
  expected.type = type;
  struct stat info;
  const bool regular = type == EntryType::Regular || type == EntryType::GuardedRegular;
  if (!regular || lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return expected;
  }
  ReadOnlyFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Status(expected.status)) {
    expected.opened = true;
    ComputeFingerprint(file, expected.status, expected.fingerprint);
  }
  return expected;
}

void ExpectSame(const BatchedFile& actual, const BatchedFile& expected) {
  SCOPED_TRACE(expected.path);
  EXPECT_EQ(actual.path, expected.path);
  EXPECT_EQ(actual.opened, expected.opened);
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.status.size, expected.status.size);
  EXPECT_EQ(actual.status.regular, expected.status.regular);
  EXPECT_EQ(actual.status.identity, expected.status.identity);
  EXPECT_EQ(actual.fingerprint.Size, expected.fingerprint.Size);
  EXPECT_EQ(actual.fingerprint.Prefix, expected.fingerprint.Prefix);
  EXPECT_EQ(actual.fingerprint.HeadHash, expected.fingerprint.HeadHash);
  EXPECT_EQ(actual.fingerprint.TailHash, expected.fingerprint.TailHash);
  EXPECT_EQ(actual.fingerprint.Valid, expected.fingerprint.Valid);
}

int OpenDescriptorCount() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class BatchReaderTest : public testing::Test {
 protected:
  // Where the tests run with QUOLM_REQUIRE_IO_URING set, as ctest runs them, a refused ring
  // fails instead (BatchIoAvailable ends the program): a skip would pass unseen.
  void SetUp() override {
    if (!BatchIoAvailable()) GTEST_SKIP() << "no batched I/O on this system";
  }

  // Every file through one small reader, so that slots are reused and files wait for older ones
  // (with depth 1, the one slot comes back from the file handed out).
  void ExpectSameAsPlainPath(const std::vector<std::string>& paths, EntryType type, int depth) {
    TBatchReader reader(depth);
    ASSERT_TRUE(reader.IsReady());
    size_t submitted = 0;
    size_t finished = 0;
    for (;;) {
      while (reader.Room() > 0 && submitted < paths.size())
        reader.Submit(paths[submitted++], type);
      BatchedFile* file = reader.NextFinished();
      if (file == nullptr) break;
      ASSERT_LT(finished, paths.size());
      ExpectSame(*file, PlainPath(paths[finished++], type));
    }
    EXPECT_EQ(finished, paths.size());
  }

  TempDir dir_;
};

// Sizes around the edges of the two 256-byte reads and of the 4-byte prefix, and every kind of
// entry a walk hands the worker, as each type its listing may tell.
TEST_F(BatchReaderTest, FindsWhatThePlainPathFinds) {
  std::vector<std::string> paths;
  for (uint32_t size : {0, 1, 3, 4, 5, 255, 256, 257, 300, 511, 512, 513, 4096, 65537}) {
    paths.push_back(dir_.Write("size" + std::to_string(size), PseudoRandomBytes(size, size)));
  }
  const std::string unreadable = dir_.Write("unreadable", "content only its owner may read");
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);  // read all the same when the tests run as root
  ASSERT_EQ(mkfifo(dir_.Path("pipe").c_str(), 0600), 0);
  MakeSocket(dir_.Path("socket"));
  fs::create_directory(dir_.Path("directory"));
  fs::create_symlink(dir_.Path("size300"), dir_.Path("link"));
  fs::create_symlink(dir_.Path("pipe"), dir_.Path("link-to-pipe"));
  fs::create_symlink(dir_.Path("gone"), dir_.Path("dangling"));
  for (const char* name : {"unreadable", "pipe", "socket", "directory", "link", "link-to-pipe",
                           "dangling", "gone", "size300/not-a-directory"}) {
    paths.push_back(dir_.Path(name));
  }
  paths.push_back("/dev/null");

  for (int depth : {1, 3}) {
    for (EntryType type : {EntryType::Regular, EntryType::GuardedRegular, EntryType::Unresolved,
                           EntryType::Special}) {
      SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << ", depth " << depth);
      ExpectSameAsPlainPath(paths, type, depth);
    }
  }
}

// A pipe put in place of a Regular entry, with a writer and data waiting: the reader never opens
// it (which would release a writer waiting for a reader), takes no data and waits for none.
TEST_F(BatchReaderTest, NeverOpensANamedPipe) {
  const std::string pipe = dir_.Path("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int end = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(end, 0);
  ASSERT_EQ(write(end, "data", 4), 4);
  const OpenWatch watch(pipe);

  TBatchReader reader(2);
  reader.Submit(pipe, EntryType::Regular);
  BatchedFile* file = reader.NextFinished();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->opened);
  EXPECT_FALSE(file->fingerprint.Valid);
  EXPECT_EQ(reader.NextFinished(), nullptr);
  EXPECT_FALSE(watch.Opened());

  char left[8] = {};
  EXPECT_EQ(read(end, left, sizeof(left)), 4);
  EXPECT_STREQ(left, "data");
  close(end);
}

// A whole-file digest reads through the handle that gave the fingerprint; every other file is
// closed, also those still in flight when the reader goes.
TEST_F(BatchReaderTest, HandsOverTakenFilesAndClosesTheRest) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    paths.push_back(dir_.Write("file" + std::to_string(i), "content " + std::to_string(i)));
  }
  OwnDescriptorsDirectory();  // opened once, for the whole process
  const int before = OpenDescriptorCount();
  ReadOnlyFile taken;
  FileStatus batched_status;
  {
    TBatchReader reader(4);
    size_t submitted = 0;
    for (;;) {
      while (reader.Room() > 0 && submitted < paths.size()) {
        reader.Submit(paths[submitted++], EntryType::Regular);
      }
      BatchedFile* file = reader.NextFinished();
      if (file == nullptr) break;
      if (file->path == paths[2]) {
        taken = file->TakeFile();
        batched_status = file->status;
      }
    }
    EXPECT_EQ(OpenDescriptorCount(), before + 2);  // the ring's own and the taken file
    // Left behind: one handed out, one on its way, two never waited for.
    reader.Submit(paths[0], EntryType::Regular);
    reader.Submit(paths[1], EntryType::Regular);
    ASSERT_NE(reader.NextFinished(), nullptr);
    reader.Submit(paths[3], EntryType::Regular);
    reader.Submit(paths[4], EntryType::Regular);
  }
  EXPECT_EQ(OpenDescriptorCount(), before + 1);

  FileStatus status;
  ASSERT_TRUE(taken.Status(status));
  EXPECT_EQ(status.identity, batched_status.identity);
  char content[16] = {};
  EXPECT_EQ(taken.ReadAt(0, content, sizeof(content)), 9);
  EXPECT_STREQ(content, "content 2");
  taken.Close();
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(BatchIoAvailableTest, EnvironmentForcesThePlainPath) {
  ScopedEnvironment forced("QUOLM_NO_IO_URING", "1");
  EXPECT_FALSE(BatchIoAvailable());
}

// What a kernel without the interface, or a container's system-call filter, answers.
void RefuseRingSetup(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(2);
  }
}

TEST(BatchIoAvailableTest, RefusedRingMeansThePlainPath) {
  // A fresh process, so that the probe has not run yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int error : {ENOSYS, EPERM}) {
    EXPECT_EXIT(
        {
          RefuseRingSetup(error);
          unsetenv("QUOLM_REQUIRE_IO_URING");
          _exit(BatchIoAvailable() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "")
        << strerror(error);
  }
}

TEST(BatchIoAvailableTest, RequiredRingRefusedEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RefuseRingSetup(ENOSYS);
        setenv("QUOLM_REQUIRE_IO_URING", "1", 1);
        BatchIoAvailable();
      },
      "refused by this system \\(Function not implemented\\), and QUOLM_REQUIRE_IO_URING is set");
}

}  // namespace
