#include "scan/fingerprint_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/file_key.h"
#include "core/run_settings.h"
#include "core/test_util.h"

namespace {

class FingerprintMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    Settings = RunSettings{};
    Settings.CachePath = temp_.Path("cache");
  }
  void TearDown() override {
    Settings = RunSettings{};
    LastRunFingerprints = FingerprintCache();
  }

  // A file's status as an open of it would give.
  FileStatus Opened(const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    FileStatus status;
    status.size = info.st_size;
    status.regular = S_ISREG(info.st_mode);
    status.identity = {info.st_dev, info.st_ino};
    status.modified_ns = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
    status.changed_ns = info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec;
    return status;
  }

  TempDir temp_;
};

FileFingerprint Fingerprint(int64_t size) { return {size, 0x464C457F, 11, 22, true}; }

TEST_F(FingerprintMemoryTest, RemembersTheFileOpenedUnderItsOwnKeyOnceItHasSettled) {
  const std::string settled = temp_.Write("settled", "0123456789");
  // The test cannot wait a second for a file to settle; a settled status is made by letting the
  // memory's idea of the run's start lie ahead of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  FingerprintMemory memory;
  const std::string newer = temp_.Write("newer", "klmnopqrst");  // changed during the run
  FileStatus not_regular = Opened(settled);
  not_regular.regular = false;
  const struct {
    const char* what;
    FileStatus opened;
    FileFingerprint fingerprint;
    bool remembered;
  } cases[] = {
      {"a settled file", Opened(settled), Fingerprint(10), true},
      {"no fingerprint", Opened(settled), FileFingerprint{}, false},
      {"changed just now", Opened(newer), Fingerprint(10), false},
      {"no regular file", not_regular, Fingerprint(10), false},
  };
  for (const auto& c : cases) {
    memory.Remembered().read.clear();
    memory.Remember(settled, c.opened, c.fingerprint);
    ASSERT_EQ(memory.Remembered().read.size(), c.remembered ? 1u : 0u) << c.what;
  }
  // The key the next run looks the file up by, taken by name, is the one kept.
  FileKey by_name;
  ASSERT_TRUE(TakeFileKey(settled, EntryType::Regular, by_name));
  EXPECT_EQ(memory.Remembered().read[0].key, by_name);
}

TEST_F(FingerprintMemoryTest, RecallsAnUnchangedFileAndNothingWithoutTheOption) {
  const std::string path = temp_.Write("kept", "0123456789");
  FileKey key;
  ASSERT_TRUE(TakeFileKey(path, EntryType::Regular, key));
  const RememberedFiles files = {{{key, 0x464C457F, 11, 22}}, {}};
  std::string bytes;
  ASSERT_TRUE(WriteFingerprintCache({&files}, "m", [&](std::string_view piece) {
    bytes.append(piece);
    return true;
  }));
  auto read = [&](int64_t offset, void* buffer, size_t length) {
    const size_t count = std::min(length, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, count);
    return static_cast<int64_t>(count);
  };
  ASSERT_EQ(LastRunFingerprints.Load(static_cast<int64_t>(bytes.size()), read, "m"),
            CacheFault::None);
  FingerprintMemory memory;
  const CachedFingerprint* recalled = memory.Recall(path, EntryType::Regular);
  ASSERT_NE(recalled, nullptr);
  EXPECT_EQ(recalled->head_hash, 11u);
  memory.Keep(*recalled);  // kept as the last run's cache holds it, not copied
  ASSERT_EQ(memory.Remembered().recalled.size(), 1u);
  EXPECT_EQ(memory.Remembered().recalled[0], recalled);
  // Written again with the same size: the status-change time moved (a tick of the clock later),
  // so the key did.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  temp_.Write("kept", "9876543210");
  EXPECT_EQ(memory.Recall(path, EntryType::Regular), nullptr);
  Settings.CachePath.clear();
  FingerprintMemory without;
  EXPECT_EQ(without.Recall(path, EntryType::Regular), nullptr);
  without.Remember(path, Opened(path), Fingerprint(10));
  EXPECT_TRUE(without.Remembered().read.empty());
}

}  // namespace
