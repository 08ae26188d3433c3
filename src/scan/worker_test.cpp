#include "scan/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/test_util.h"
#include "core/test_util_posix.h"
#include "mwdb/database.h"
#include "mwdb/queue.h"

namespace fs = std::filesystem;

namespace {

class WorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    Settings = RunSettings{};
    Settings.Mode = OutputMode::ReportAll;
  }
  void TearDown() override { Settings = RunSettings{}; }

  std::string Path(const char* name) const { return (root_ / name).string(); }

  TempDir temp_;
  const fs::path root_ = temp_.Dir();
  TMwdbDB db_;
  TMwdbStringQueue queue_{0, 0};
};

// Entries that cannot be fingerprinted are read errors, counted as scanned while they exist;
// a named pipe without a writer, a socket or a device must not hold the worker up, whatever
// type the listing told (a name may be swapped after it).
TEST_F(WorkerTest, ClassifiesWhatCannotBeFingerprinted) {
  std::ofstream(Path("clean")) << "12345";
  std::ofstream(Path("empty"));
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  MakeSocket(Path("socket"));
  fs::create_symlink(Path("clean"), Path("clean_link"));
  fs::create_symlink("/dev/zero", Path("device_link"));
  struct {
    std::string path;
    EntryType type;
    const char* verdict;
    int32_t scanned;
    int64_t bytes;
    int32_t errors;
  } cases[] = {
      {Path("clean"), EntryType::Regular, " : OK", 1, 5, 0},
      {Path("clean"), EntryType::Unresolved, " : OK", 1, 5, 0},
      {Path("clean_link"), EntryType::Unresolved, " : OK", 1, 5, 0},
      {Path("clean_link"), EntryType::Regular, " : OK", 1, 5, 0},
      {Path("clean"), EntryType::GuardedRegular, " : OK", 1, 5, 0},
      {Path("clean_link"), EntryType::GuardedRegular, " : OK", 1, 5, 0},
      {Path("socket"), EntryType::GuardedRegular, " : READ-ERROR", 1, 0, 1},
      {Path("device_link"), EntryType::GuardedRegular, " : READ-ERROR", 1, 0, 1},
      {Path("gone"), EntryType::GuardedRegular, " : READ-ERROR", 0, 0, 1},
      {Path("empty"), EntryType::Regular, " : READ-ERROR", 1, 0, 1},
      {Path("pipe"), EntryType::Special, " : READ-ERROR", 1, 0, 1},
      {Path("pipe"), EntryType::Regular, " : READ-ERROR", 1, 0, 1},
      {Path("socket"), EntryType::Special, " : READ-ERROR", 1, 0, 1},
      {Path("socket"), EntryType::Regular, " : READ-ERROR", 1, 0, 1},
      {"/dev/zero", EntryType::Special, " : READ-ERROR", 1, 0, 1},
      {Path("device_link"), EntryType::Unresolved, " : READ-ERROR", 1, 0, 1},
      {Path("device_link"), EntryType::Regular, " : READ-ERROR", 1, 0, 1},
      {Path("gone"), EntryType::Regular, " : READ-ERROR", 0, 0, 1},
  };
  for (const auto& c : cases) {
    TScanWorker worker(db_, queue_);
    testing::internal::CaptureStdout();
    worker.ScanFile(c.path, c.type);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.path + c.verdict + "\n");
    EXPECT_EQ(worker.Counters().FilesScanned, c.scanned) << c.path;
    EXPECT_EQ(worker.Counters().BytesScanned, c.bytes) << c.path;
    EXPECT_EQ(worker.Counters().Errors, c.errors) << c.path;
  }
}

// Whether the thread is asleep in the system call numbered call, as the kernel shows it.
bool BlockedIn(pid_t thread, long call) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return (in >> number) && number == call;
}

// A writer opening a named pipe waits for a reader; a scan that opened the pipe would let it
// write into a pipe that is then closed under it. The scan starts only once the writer waits:
// a scan that came first would find no writer to wake.
TEST_F(WorkerTest, NeverOpensANamedPipeItWasToldOfOrALinkLeadsTo) {
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  fs::create_symlink(Path("pipe"), Path("pipe_link"));
  std::atomic<bool> writer_opened{false};
  std::atomic<pid_t> writer_thread{0};
  std::thread writer([&] {
    writer_thread = gettid();
    close(open(Path("pipe").c_str(), O_WRONLY));
    writer_opened = true;
  });
  bool waiting = false;
  for (int tries = 0; tries < 10000 && !waiting; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiting = writer_thread != 0 && BlockedIn(writer_thread, SYS_openat);
  }
  EXPECT_TRUE(waiting) << "the writer never waited in its open";
  TScanWorker worker(db_, queue_);
  testing::internal::CaptureStdout();
  worker.ScanFile(Path("pipe"), EntryType::Special);
  worker.ScanFile(Path("pipe_link"), EntryType::Unresolved);
  testing::internal::GetCapturedStdout();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_opened);
  close(open(Path("pipe").c_str(), O_RDONLY | O_NONBLOCK));
  writer.join();
  EXPECT_EQ(worker.Counters().FilesScanned, 2);
  EXPECT_EQ(worker.Counters().Errors, 2);
}

}  // namespace
