#include "scan/fingerprint_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

  // A file whose key Recall takes, its status as an open of it would give.
  FileStatus Opened(const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    FileStatus status;
    status.size = info.st_size;
    status.regular = true;
    status.identity = {info.st_dev, info.st_ino};
    return status;
  }

  TempDir temp_;
};

FileFingerprint Fingerprint(int64_t size) { return {size, 0x464C457F, 11, 22, true}; }

TEST_F(FingerprintMemoryTest, RemembersOnlyTheFileWhoseKeyWasTakenOnceItHasSettled) {
  const std::string settled = temp_.Write("settled", "0123456789");
  const std::string other = temp_.Write("other", "ABCDEFGHIJ");
  // The test cannot wait a second for a file to settle; a settled status is made by letting the
  // memory's idea of the run's start lie ahead of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  FingerprintMemory memory;
  const std::string newer = temp_.Write("newer", "klmnopqrst");  // changed during the run
  const struct {
    const char* what;
    std::string looked_up;
    std::string opened;
    FileFingerprint fingerprint;
    bool remembered;
  } cases[] = {
      {"the file itself", settled, settled, Fingerprint(10), true},
      {"another file swapped in", settled, other, Fingerprint(10), false},
      {"no fingerprint", settled, settled, FileFingerprint{}, false},
      {"changed just now", newer, newer, Fingerprint(10), false},
  };
  for (const auto& c : cases) {
    memory.Remembered().clear();
    ASSERT_EQ(memory.Recall(c.looked_up, EntryType::Regular), nullptr) << c.what;
    memory.AwaitOpening();
    const std::optional<FileKey> key = memory.NextOpened();
    ASSERT_TRUE(key.has_value()) << c.what;
    memory.Remember(key, Opened(c.opened), c.fingerprint);
    EXPECT_EQ(memory.Remembered().size(), c.remembered ? 1u : 0u) << c.what;
  }
}

TEST_F(FingerprintMemoryTest, KeysWaitInTheOrderTheFilesWereTaken) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(temp_.Write("f" + std::to_string(i), "x"));
  FingerprintMemory memory;
  for (const std::string& path : {paths[0], temp_.Path("gone"), paths[1]}) {
    memory.Recall(path, EntryType::Regular);
    memory.AwaitOpening();
  }
  for (size_t i = 2; i < paths.size(); ++i) {
    memory.Recall(paths[i], EntryType::Regular);
    memory.AwaitOpening();
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::optional<FileKey> key = memory.NextOpened();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->inode, Opened(paths[i]).identity.inode);
    if (i == 0) {
      EXPECT_FALSE(memory.NextOpened().has_value());  // the one gone: no key, but its turn
    }
  }
  EXPECT_FALSE(memory.NextOpened().has_value());
  memory.Recall(paths[0], EntryType::Regular);
  memory.AwaitOpening();
  memory.DropWaiting();
  EXPECT_FALSE(memory.NextOpened().has_value());
}

TEST_F(FingerprintMemoryTest, RecallsAnUnchangedFileAndNothingWithoutTheOption) {
  const std::string path = temp_.Write("kept", "0123456789");
  FingerprintMemory memory;
  memory.Recall(path, EntryType::Regular);
  memory.AwaitOpening();
  CachedFingerprint file{*memory.NextOpened(), 0x464C457F, 11, 22};
  std::vector<CachedFingerprint> files = {file};
  ASSERT_EQ(LastRunFingerprints.Load(SerializeFingerprintCache(files, "m"), "m"), CacheFault::None);
  const CachedFingerprint* recalled = memory.Recall(path, EntryType::Regular);
  ASSERT_NE(recalled, nullptr);
  EXPECT_EQ(recalled->head_hash, 11u);
  EXPECT_FALSE(memory.NextOpened().has_value());  // waits only when it is to be opened
  // Written again with the same size: the status-change time moved (a tick of the clock later),
  // so the key did.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  temp_.Write("kept", "9876543210");
  EXPECT_EQ(memory.Recall(path, EntryType::Regular), nullptr);
  Settings.CachePath.clear();
  FingerprintMemory without;
  EXPECT_EQ(without.Recall(path, EntryType::Regular), nullptr);
  without.AwaitOpening();
  EXPECT_FALSE(without.NextOpened().has_value());
}

}  // namespace
