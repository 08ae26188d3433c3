#include "mwdb/fingerprint_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::string_view kMachine = "machine-a";

CachedFingerprint File(uint64_t inode, int64_t changed_ns) {
  CachedFingerprint file;
  file.key = {0x1234, 2049, inode, 4096, 1'700'000'000'000'000'001, changed_ns};
  file.prefix = 0x464C457F;
  file.head_hash = 0x7C3D9E0A5B11F2E4 ^ inode;
  file.tail_hash = 0xA8E2F05C3B7D6E19;
  return file;
}

std::string ThreeFiles() {
  std::vector<CachedFingerprint> files = {File(30, 5), File(10, 7), File(20, 9), File(10, 7)};
  return SerializeFingerprintCache(files, kMachine);
}

TEST(FingerprintCacheTest, FindsEveryFileWrittenByItsWholeKeyOnly) {
  const std::string bytes = ThreeFiles();
  EXPECT_EQ(bytes.size(), kCacheFrameBytes + 3 * kCachedFileBytes);  // the duplicate once
  FingerprintCache cache;
  ASSERT_EQ(cache.Load(bytes, kMachine), CacheFault::None);
  EXPECT_EQ(cache.Count(), 3u);
  for (const CachedFingerprint& file : {File(30, 5), File(10, 7), File(20, 9)}) {
    const CachedFingerprint* found = cache.Find(file.key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->head_hash, file.head_hash);
    const FileFingerprint fingerprint = found->Fingerprint();
    EXPECT_TRUE(fingerprint.Valid);
    EXPECT_EQ(fingerprint.Size, 4096);
    EXPECT_EQ(fingerprint.Prefix, file.prefix);
    EXPECT_EQ(fingerprint.TailHash, file.tail_hash);
  }
  // Any one field of the key changed: a file that may have changed is not known.
  const FileKey base = File(10, 7).key;
  FileKey changed[6] = {base, base, base, base, base, base};
  ++changed[0].file_system;
  ++changed[1].device;
  ++changed[2].inode;
  ++changed[3].size;
  ++changed[4].modified_ns;
  ++changed[5].changed_ns;
  for (const FileKey& key : changed) EXPECT_EQ(cache.Find(key), nullptr);
}

TEST(FingerprintCacheTest, RefusesWholeWhatIsDamagedTruncatedOrOtherwiseForeign) {
  const std::string good = ThreeFiles();
  auto flipped = [&](size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
    std::string_view machine;
    CacheFault fault;
  } cases[] = {
      {"empty", "", kMachine, CacheFault::Damaged},
      {"not a cache", "#!/bin/sh\nrm -rf /\n", kMachine, CacheFault::Damaged},
      {"header cut", good.substr(0, 20), kMachine, CacheFault::Truncated},
      {"a file cut", good.substr(0, good.size() - 30), kMachine, CacheFault::Truncated},
      {"checksum cut", good.substr(0, good.size() - 1), kMachine, CacheFault::Truncated},
      {"bytes added", good + "x", kMachine, CacheFault::Damaged},
      {"a file's bit", flipped(40 + kCachedFileBytes + 3), kMachine, CacheFault::Damaged},
      {"checksum's bit", flipped(good.size() - 1), kMachine, CacheFault::Damaged},
      {"count huge", flipped(39), kMachine, CacheFault::Truncated},
      {"other version", flipped(8), kMachine, CacheFault::OtherVersion},
      {"other machine", good, "machine-b", CacheFault::OtherMachine},
  };
  for (const auto& c : cases) {
    FingerprintCache cache;
    ASSERT_EQ(cache.Load(good, kMachine), CacheFault::None);
    EXPECT_EQ(cache.Load(c.bytes, c.machine), c.fault) << c.what;
    EXPECT_EQ(cache.Count(), 0u) << c.what;
    EXPECT_EQ(cache.Find(File(10, 7).key), nullptr) << c.what;
  }
}

TEST(FingerprintCacheTest, AnEmptyCacheIsACache) {
  std::vector<CachedFingerprint> none;
  FingerprintCache cache;
  EXPECT_EQ(cache.Load(SerializeFingerprintCache(none, kMachine), kMachine), CacheFault::None);
  EXPECT_EQ(cache.Count(), 0u);
}

}  // namespace
