/*
 * Tests the fingerprint cache by writing records into a string through WriteFingerprintCache and
 * loading them back through a reader over that string. Written also checks that no piece exceeds
 * 64 KiB plus one record, and LoadBytes can make reads fail from any offset on. The cases cover
 * lookup by the whole key, one file listed under two names, and refusal of damaged, cut, foreign
 * or unreadable files. They also cover an empty cache and writing and reading across several
 * pieces.
 */
#include "mwdb/fingerprint_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kMachine = "machine-a";

// Records differ only in inode and changed_ns, so lookups must tell them apart by those fields.
// head_hash varies with inode, so a wrong match would show.
CachedFingerprint File(uint64_t inode, int64_t changed_ns) {
  CachedFingerprint file;
  file.key = {0x1234, 2049, inode, 4096, 1'700'000'000'000'000'001, changed_ns};
  file.prefix = 0x464C457F;
  file.head_hash = 0x7C3D9E0A5B11F2E4 ^ inode;
  file.tail_hash = 0xA8E2F05C3B7D6E19;
  return file;
}

RememberedFiles Read(std::initializer_list<CachedFingerprint> files) { return {files, {}}; }

// Bytes read as a cache file is read: at offsets, by pieces; reads fail from fail_at on.
CacheFault LoadBytes(FingerprintCache& cache, std::string_view bytes,
                     std::string_view machine = kMachine, size_t fail_at = SIZE_MAX) {
  // Fails any read whose range would pass fail_at. Past the end of bytes it returns fewer bytes
  // than asked, as a real file would.
  auto read = [&](int64_t offset, void* buffer, size_t length) -> int64_t {
    const auto at = static_cast<size_t>(offset);
    if (at + length > fail_at) return -1;
    const size_t count = std::min(length, bytes.size() - std::min(at, bytes.size()));
    std::memcpy(buffer, bytes.data() + at, count);
    return static_cast<int64_t>(count);
  };
  return cache.Load(static_cast<int64_t>(bytes.size()), read, machine);
}

std::string Written(const std::vector<RememberedFiles>& lists) {
  std::vector<const RememberedFiles*> pointers;
  for (const RememberedFiles& files : lists) pointers.push_back(&files);
  std::string bytes;
  size_t largest_piece = 0;
  EXPECT_TRUE(WriteFingerprintCache(pointers, kMachine, [&](std::string_view piece) {
    largest_piece = std::max(largest_piece, piece.size());
    bytes.append(piece);
    return true;
  }));
  EXPECT_LE(largest_piece, 64u * 1024 + kCachedFileBytes);
  return bytes;
}

// Two workers' files; one file under two names, once in each.
std::string ThreeFiles() {
  // File(10, 7) appears in both lists, so four records are written under three distinct keys.
  return Written({Read({File(30, 5), File(10, 7)}), Read({File(20, 9), File(10, 7)})});
}

TEST(FingerprintCacheTest, FindsEveryFileWrittenByItsWholeKeyOnly) {
  const std::string bytes = ThreeFiles();
  // 60 frame bytes plus four 68-byte records makes 332 bytes.
  EXPECT_EQ(bytes.size(), kCacheFrameBytes + 4 * kCachedFileBytes);
  FingerprintCache cache;
  ASSERT_EQ(LoadBytes(cache, bytes), CacheFault::None);
  EXPECT_EQ(cache.Count(), 3u);  // the file under two names once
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
  // Each copy changes one key field, so every lookup must miss.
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
  // The good file holds 4 records in 332 bytes. A 302-byte cut leaves room for only 3 records. At
  // 331 bytes, 4 records fit but a checksum byte is missing, and 333 bytes are too long. Byte 111
  // lies inside the second record and only the checksum catches it. Byte 39 is the top byte of the
  // count, and its flip adds 2^56, beyond the room. Byte 8 is the low byte of the version.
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
  // Each case first loads a good cache, so a failing load must also drop what was held.
  for (const auto& c : cases) {
    FingerprintCache cache;
    ASSERT_EQ(LoadBytes(cache, good), CacheFault::None);
    EXPECT_EQ(LoadBytes(cache, c.bytes, c.machine), c.fault) << c.what;
    EXPECT_EQ(cache.Count(), 0u) << c.what;
    EXPECT_EQ(cache.Find(File(10, 7).key), nullptr) << c.what;
  }
  // A read that fails, in the header, among the files or at the checksum: nothing is taken.
  for (const size_t fail_at : {size_t{10}, size_t{100}, good.size() - 5}) {
    FingerprintCache cache;
    ASSERT_EQ(LoadBytes(cache, good), CacheFault::None);
    EXPECT_EQ(LoadBytes(cache, good, kMachine, fail_at), CacheFault::Truncated) << fail_at;
    EXPECT_EQ(cache.Count(), 0u) << fail_at;
    EXPECT_EQ(cache.Find(File(10, 7).key), nullptr) << fail_at;
  }
}

TEST(FingerprintCacheTest, AnEmptyCacheIsACache) {
  FingerprintCache cache;
  EXPECT_EQ(LoadBytes(cache, Written({})), CacheFault::None);
  EXPECT_EQ(cache.Count(), 0u);
}

// Larger than one piece the writer hands over, and a writer that fails part way.
TEST(FingerprintCacheTest, WritesInPiecesAndStopsWhenAPieceIsNotWritten) {
  RememberedFiles many;
  // 5000 records of 68 bytes exceed one 64 KiB piece, so the writer hands over several.
  for (uint64_t inode = 1; inode <= 5000; ++inode) many.read.push_back(File(inode, 3));
  // A worker's files judged by the last run's cache are written from there.
  const CachedFingerprint last_run[] = {File(9999, 1), File(8888, 2)};
  // One record is read and two are recalled by pointer; all three must reach the file.
  const RememberedFiles rescanned = {{File(7777, 1)}, {&last_run[0], &last_run[1]}};
  FingerprintCache cache;
  const std::string bytes = Written({many, rescanned});
  ASSERT_EQ(LoadBytes(cache, bytes), CacheFault::None);
  // 5000 + 1 + 2 distinct keys.
  EXPECT_EQ(cache.Count(), 5003u);
  for (const CachedFingerprint& file :
       {File(4321, 3), File(7777, 1), File(8888, 2), File(9999, 1)}) {
    EXPECT_NE(cache.Find(file.key), nullptr);
  }
  // Read in pieces too: one that fails after the first leaves nothing taken.
  FingerprintCache cut;
  // Pieces hold 963 records, so the second piece read spans 65524 to 131008, past 100000. The load
  // therefore fails after the first piece succeeded.
  EXPECT_EQ(LoadBytes(cut, bytes, kMachine, 100'000), CacheFault::Truncated);
  EXPECT_EQ(cut.Count(), 0u);
  EXPECT_EQ(cut.Find(File(1, 3).key), nullptr);
  int pieces = 0;
  const std::vector<const RememberedFiles*> lists = {&many};
  // The writer refuses its second piece, and WriteFingerprintCache must stop there rather than
  // keep calling it.
  EXPECT_FALSE(WriteFingerprintCache(lists, kMachine, [&](std::string_view) {
    return ++pieces < 2;
  }));
  EXPECT_EQ(pieces, 2);
}

}  // namespace
