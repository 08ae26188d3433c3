#include "mwdb/format.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mwdb/index.h"
#include "mwdb/sha1.h"
#include "mwdb/test_util.h"
#include "mwdb/text_stream.h"

namespace {

const std::string kMagic(kMagicLine);

std::string SampleText(size_t records) {
  std::string text = kMagic + "\n2026-01-15\n";
  for (size_t i = 0; i < records; ++i) {
    text += "Demo.Sample." + std::to_string(i) + "|" + std::to_string(100 + i) +
            "|464C457F|7C3D9E0A5B11F2E4|A8E2F05C3B7D6E19|" + Sha1Hex(Sha1Of(std::to_string(i))) +
            "\n";
  }
  return text;
}

TEST(KeystreamTest, BlocksAreSha1OfKeySeparatorAndBlockNumber) {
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
  EXPECT_EQ(hex(stream.substr(40, 5)), Sha1Hex(Sha1Of(key + "#2")).substr(0, 10));
  EXPECT_EQ(Keystream(key, 12), stream.substr(0, 12));
}

TEST(KeystreamTest, BlockNumbersAreDecimalWithoutPadding) {
  const std::string stream = Keystream("k", 20 * 11);
  const std::string separator(1, DatabaseKeySeparator());
  const Sha1Digest block10 = Sha1Of("k" + separator + "10");
  EXPECT_EQ(stream.substr(200, 20), std::string(block10.begin(), block10.end()));
}

TEST(DescrambleTest, TwiceGivesTheBytesBackAndOnceChangesThem) {
  for (const std::string& bytes : {std::string(), std::string("x"), std::string(20, 'a'),
                                   std::string(21, '\0'), PseudoRandomBytes(5000, 7)}) {
    const std::string scrambled = Descramble(bytes, DatabaseKey());
    ASSERT_EQ(scrambled.size(), bytes.size());
    EXPECT_EQ(Descramble(scrambled, DatabaseKey()), bytes);
    if (!bytes.empty()) {
      EXPECT_NE(scrambled, bytes);
      EXPECT_NE(Descramble(bytes, "another-key-of-23-chars"), scrambled);
    }
  }
}

TEST(InflateTest, RoundTripAndTrailingBytesIgnored) {
  const std::string text = SampleText(3000);  // inflates to more than one output buffer
  const std::string compressed = Deflate(text);
  EXPECT_LT(compressed.size(), text.size());
  EXPECT_EQ(Inflate(compressed), text);
  EXPECT_EQ(Inflate(compressed + "trailing garbage"), text);
  EXPECT_EQ(Inflate(Deflate("")), "");
}

TEST(InflateTest, FailsOnEveryDamagedStream) {
  const std::string good = Deflate(SampleText(20));
  auto flipped = [&good](size_t position) {
    std::string bad = good;
    bad[position] = static_cast<char>(bad[position] ^ 0x55);
    return bad;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"bad header", flipped(0)},
      {"preset dictionary flag", std::string("\x78\xBB") + good.substr(2)},
      {"corrupt data", flipped(good.size() / 2)},
      {"Adler-32 mismatch", flipped(good.size() - 1)},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"truncated to the header", good.substr(0, 2)},
      {"plain text", SampleText(1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Inflate(c.bytes).has_value()) << c.what;
}

class DatabaseFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(DatabaseFileTest, WrittenFileIsScrambledAndReadsBack) {
  const std::string text = SampleText(5000);  // several read chunks on disk
  const std::string path = dir_.Path("virscan.mwdb");
  std::string error;
  ASSERT_TRUE(WriteDatabaseFile(path, text, error)) << error;

  const std::string stored = ReadWholeFile(path);
  EXPECT_FALSE(Inflate(stored).has_value());
  EXPECT_EQ(Inflate(Descramble(stored, DatabaseKey())), text);

  std::string read = "stale";
  ASSERT_TRUE(ReadDatabaseText(path, read));
  EXPECT_EQ(read, text);
}

TEST_F(DatabaseFileTest, LargeFileReadsBackWholeAndCutShortFails) {
  // More compressed bytes and text than the reader's buffers hold, so each is used many times.
  const std::string text = SampleText(40000);
  const std::string path = dir_.Path("virscan.mwdb");
  std::string error;
  ASSERT_TRUE(WriteDatabaseFile(path, text, error)) << error;
  const std::string stored = ReadWholeFile(path);
  ASSERT_GT(stored.size(), 1u << 20);

  std::string read;
  ASSERT_TRUE(ReadDatabaseText(path, read));
  EXPECT_EQ(read, text);
  EXPECT_FALSE(ReadDatabaseText(dir_.Write("cut.mwdb", stored.substr(0, stored.size() / 2)), read));
  EXPECT_EQ(read, "");

  TMwdbDB database;
  EXPECT_FALSE(database.LoadFromFile(dir_.Write("not.mwdb", Descramble(Deflate("Other\n" + text),
                                                                          DatabaseKey()))));
  EXPECT_EQ(database.Count(), 0);
}

TEST_F(DatabaseFileTest, ReadFailsWithEmptyText) {
  const std::string text = SampleText(2);
  const std::string other_key = Descramble(Deflate(text), "another-key-of-23-chars");
  const std::string scrambled = Descramble(Deflate(text), DatabaseKey());
  std::filesystem::create_directory(dir_.Path("directory"));
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing", dir_.Path("missing.mwdb")},
      {"empty", dir_.Write("empty.mwdb", "")},
      {"other key", dir_.Write("other.mwdb", other_key)},
      {"not scrambled", dir_.Write("plain.mwdb", Deflate(text))},
      {"cut short", dir_.Write("short.mwdb", scrambled.substr(0, scrambled.size() - 3))},
      {"directory", dir_.Path("directory")},
  };
  for (const auto& c : cases) {
    std::string read = "stale";
    EXPECT_FALSE(ReadDatabaseText(c.path, read)) << c.what;
    EXPECT_EQ(read, "") << c.what;
  }
}

TEST_F(DatabaseFileTest, WriteReplacesAtomicallyAndLeavesNoTemporaryFile) {
  const std::string path = dir_.Write("virscan.mwdb", "old content");
  std::string error;
  ASSERT_TRUE(WriteDatabaseFile(path, SampleText(1), error)) << error;
  std::string read;
  ASSERT_TRUE(ReadDatabaseText(path, read));
  EXPECT_EQ(read, SampleText(1));

  // The final name is a non-empty directory: the rename fails and nothing is left behind.
  std::filesystem::create_directories(dir_.Path("busy.mwdb/inside"));
  EXPECT_FALSE(WriteDatabaseFile(dir_.Path("busy.mwdb"), "text", error));
  EXPECT_NE(error, "");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path("busy.mwdb/inside")));

  EXPECT_FALSE(WriteDatabaseFile(dir_.Path("no-such-dir/virscan.mwdb"), "text", error));
  EXPECT_NE(error, "");

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Root())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"busy.mwdb", "virscan.mwdb"}));
}

TEST(CheckMagicLineTest, AcceptsOnlyTheMagicTextBeforeTheFirstLineFeed) {
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {kMagic, true},
      {kMagic + "\n", true},
      {kMagic + "\r\n2026\r\n", true},
      {kMagic + "  \t\x01\n", true},
      {" \t" + kMagic + "\nrest", true},
      {"\r" + kMagic + "\n", true},
      {"", false},
      {"\n" + kMagic, false},
      {"DB-FORMAT: (c) by Pelmarix, v1.0.1\n", false},
      {"\xEF\xBB\xBF" + kMagic + "\n", false},
      {kMagic + "\r2026-01-15\r", false},
      {kMagic + " x\n", false},
      {kMagic.substr(0, 33) + "\n", false},
      {"DB-Format: (c) by Pelmarix, v1.0.2\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMagicLine(c.text), c.expected) << c.text;
}

TEST(SplitLinesTest, AllThreeLineEndsAndNoLineAfterTheLastEnd) {
  using Lines = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Lines expected;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\nb\n", {"a", "", "b"}},
      {"a\n\r\n\rb", {"a", "", "", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.text), c.expected) << c.text;

    // The loader gets its text in pieces: every cut must give the same lines.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      std::vector<std::string> pieces_lines;
      LineSplitter splitter;
      auto collect = [&](std::string_view line) { pieces_lines.emplace_back(line); };
      splitter.Feed(c.text.substr(0, cut), collect);
      splitter.Feed("", collect);
      splitter.Feed(c.text.substr(cut), collect);
      splitter.Finish(collect);
      EXPECT_EQ(pieces_lines, std::vector<std::string>(c.expected.begin(), c.expected.end()))
          << c.text << " cut at " << cut;
    }
  }
}

TEST(TrimControlTest, RemovesBytesUpToSpaceAtBothEnds) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {" \t\r\n\x01", ""},
      {"  2026-01-15\t", "2026-01-15"},
      {"a b", "a b"},
      {"\x7F"
       "a\xA0",
       "\x7F"
       "a\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimControl(c.text), c.expected);
}

}  // namespace
