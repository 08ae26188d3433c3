/*
 * Tests fingerprints and file digests against files written to a temporary directory. Head and
 * tail hashes are checked against an independently written FNV-1a, over sizes on both sides of the
 * 4-byte prefix and 256-byte edge boundaries. Other cases cover empty, missing and directory
 * paths, a status claiming more bytes than the file holds, and SHA-1 over partial, multiple and
 * exact blocks.
 */
#include "mwdb/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/sha1.h"
#include "core/test_util.h"

namespace {

// Written from the published definition, apart from the code under test.
uint64_t ReferenceFnv(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ULL;
  return hash;
}

TEST(Fnv1a64Test, PublishedValues) {
  EXPECT_EQ(Fnv1a64("", 0), 0xCBF29CE484222325ULL);
  EXPECT_EQ(Fnv1a64("a", 1), 0xAF63DC4C8601EC8CULL);
  EXPECT_EQ(Fnv1a64("foobar", 6), 0x85944171F73967E8ULL);
}

class FingerprintTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FingerprintTest, HeadAndTailRangesBySize) {
  // The sizes straddle 4 and 256 bytes: where the prefix starts being set, and where head and tail
  // stop being the same bytes.
  for (size_t size : {1, 3, 4, 255, 256, 257, 300, 511, 512, 100000}) {
    std::string content = PseudoRandomBytes(size, static_cast<uint32_t>(size));
    // Fixed content, so the prefix can also be checked against a known value below.
    if (size == 4) content = "ABCD";
    FileFingerprint fingerprint;
    ASSERT_TRUE(ComputeFingerprint(dir_.Write("file", content), fingerprint)) << size;

    const size_t edge = std::min<size_t>(size, 256);
    EXPECT_TRUE(fingerprint.Valid);
    EXPECT_EQ(fingerprint.Size, static_cast<int64_t>(size));
    EXPECT_EQ(fingerprint.HeadHash, ReferenceFnv(content.substr(0, edge))) << size;
    // For files up to 256 bytes, edge equals size, so the tail is the whole file and matches the
    // head hash.
    EXPECT_EQ(fingerprint.TailHash, ReferenceFnv(content.substr(size - edge))) << size;
    uint32_t prefix = 0;
    if (size >= 4) {
      for (int i = 3; i >= 0; --i) prefix = prefix << 8 | static_cast<unsigned char>(content[i]);
    }
    EXPECT_EQ(fingerprint.Prefix, prefix) << size;
  }

  FileFingerprint abcd;
  ASSERT_TRUE(ComputeFingerprint(dir_.Write("abcd", "ABCD"), abcd));
  EXPECT_EQ(abcd.Prefix, 0x44434241u);
}

TEST_F(FingerprintTest, FalseWithEverythingZeroWhenNothingCanBeRead) {
  std::filesystem::create_directory(dir_.Path("directory"));
  for (const std::string& path : {dir_.Write("empty", ""), dir_.Path("missing"),
                                  dir_.Path("directory")}) {
    FileFingerprint fingerprint{7, 7, 7, 7, true};
    EXPECT_FALSE(ComputeFingerprint(path, fingerprint)) << path;
    EXPECT_EQ(fingerprint.Size, 0);
    EXPECT_EQ(fingerprint.Prefix, 0u);
    EXPECT_EQ(fingerprint.HeadHash, 0u);
    EXPECT_EQ(fingerprint.TailHash, 0u);
    EXPECT_FALSE(fingerprint.Valid);
  }
}

TEST_F(FingerprintTest, FileShorterThanItsTakenSize) {
  const std::string content = PseudoRandomBytes(300, 1);
  ReadOnlyFile file;
  ASSERT_TRUE(file.Open(dir_.Write("shrunk", content)));
  FileStatus status;
  ASSERT_TRUE(file.Status(status));
  EXPECT_TRUE(status.regular);

  // Only the tail read comes up short: computed, without a tail hash.
  status.size = 600;
  FileFingerprint fingerprint;
  ASSERT_TRUE(ComputeFingerprint(file, status, fingerprint));
  EXPECT_EQ(fingerprint.Size, 600);
  EXPECT_EQ(fingerprint.HeadHash, ReferenceFnv(content.substr(0, 256)));
  EXPECT_EQ(fingerprint.TailHash, 0u);

  // The head read comes up short: no fingerprint.
  ReadOnlyFile small;
  ASSERT_TRUE(small.Open(dir_.Write("small", "abc")));
  ASSERT_TRUE(small.Status(status));
  // Asks for 100 bytes of a 3-byte file; the head comes back short, so there is no fingerprint.
  status.size = 100;
  EXPECT_FALSE(ComputeFingerprint(small, status, fingerprint));
  EXPECT_FALSE(fingerprint.Valid);
}

TEST_F(FingerprintTest, FileSha1HexOfWholeContent) {
  // 300 KiB crosses a 256 KiB block boundary, and exactly 256 KiB ends with a zero-byte read.
  const std::string multi_block = PseudoRandomBytes(300 * 1024, 3);
  const std::string exact_block = PseudoRandomBytes(256 * 1024, 4);
  EXPECT_EQ(FileSha1Hex(dir_.Write("abc", "abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(FileSha1Hex(dir_.Write("empty", "")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(FileSha1Hex(dir_.Write("multi", multi_block)), Sha1Hex(Sha1Of(multi_block)));
  EXPECT_EQ(FileSha1Hex(dir_.Write("exact", exact_block)), Sha1Hex(Sha1Of(exact_block)));
  EXPECT_EQ(FileSha1Hex(dir_.Path("missing")), "");
}

TEST(Sha1Test, HasherResetsAfterFinish) {
  Sha1Hasher hasher;
  hasher.Update("ab", 2);
  hasher.Update("c", 1);
  EXPECT_EQ(Sha1Hex(hasher.Finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  hasher.Update("abc", 3);
  EXPECT_EQ(hasher.Finish(), Sha1Of("abc"));
}

}  // namespace
