/*
 * Checks the keystream against SHA-1 digests computed independently, checks that block numbers are
 * written in decimal without padding, and checks that Descramble undoes itself for the configured
 * key.
 */
#include "mwdb/keystream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/sha1.h"
#include "core/test_util.h"

namespace {

TEST(KeystreamTest, BlocksAreSha1OfKeySeparatorAndBlockNumber) {
  // The expected digests assume '#' as the separator.
  if (DatabaseKeySeparator() != '#') GTEST_SKIP() << "built with another key separator";
  const std::string key = "quolm-signature-db-2026";
  const std::string stream = Keystream(key, 45);
  ASSERT_EQ(stream.size(), 45u);

  auto hex = [](std::string_view bytes) {
    Sha1Digest digest{};
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return Sha1Hex(digest).substr(0, bytes.size() * 2);
  };
  // Taken from the sha1sum tool, independently of this code.
  EXPECT_EQ(hex(stream.substr(0, 20)), "c907d1d23f91c2b2ff00186c0c6223dd2ef452c0");
  EXPECT_EQ(hex(stream.substr(20, 20)), "ad81d98ad7d7dc67b9dd55f1c5ca5094614ad83a");
  // The third block gives only 5 bytes here, so only its first 10 hex digits are compared.
  EXPECT_EQ(hex(stream.substr(40, 5)), Sha1Hex(Sha1Of(key + "#2")).substr(0, 10));
  // A shorter request must be a prefix of a longer one.
  EXPECT_EQ(Keystream(key, 12), stream.substr(0, 12));
}

TEST(KeystreamTest, BlockNumbersAreDecimalWithoutPadding) {
  // Eleven blocks: bytes 200 to 219 are block 10, the first whose number has two digits.
  const std::string stream = Keystream("k", 20 * 11);
  const std::string separator(1, DatabaseKeySeparator());
  const Sha1Digest block10 = Sha1Of("k" + separator + "10");
  EXPECT_EQ(stream.substr(200, 20), std::string(block10.begin(), block10.end()));
}

TEST(DescrambleTest, TwiceGivesTheBytesBackAndOnceChangesThem) {
  // The lengths cover empty input, one byte, exactly one block, one byte past a block boundary,
  // and many blocks.
  for (const std::string& bytes : {std::string(), std::string("x"), std::string(20, 'a'),
                                   std::string(21, '\0'), PseudoRandomBytes(5000, 7)}) {
    const std::string scrambled = Descramble(bytes, DatabaseKey());
    ASSERT_EQ(scrambled.size(), bytes.size());
    EXPECT_EQ(Descramble(scrambled, DatabaseKey()), bytes);
    if (!bytes.empty()) {
      EXPECT_NE(scrambled, bytes);
      // A different key must give different output.
      EXPECT_NE(Descramble(bytes, "another-key-of-23-chars"), scrambled);
    }
  }
}

}  // namespace
