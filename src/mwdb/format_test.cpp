/*
 * Tests the database file round trip and the magic-line check. The sample text is the magic line,
 * a second line, and then one pipe-separated record per index. Files go through WriteDatabaseFile
 * into a temporary directory and are read back with ReadDatabaseText. The cases cover scrambling,
 * buffer reuse on large files, files that must be refused with empty text, atomic replacement, and
 * which first lines CheckMagicLine accepts.
 */
#include "mwdb/format.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sha1.h"
#include "core/test_util.h"
#include "mwdb/database.h"
#include "mwdb/database_reader.h"
#include "mwdb/keystream.h"
#include "mwdb/zlib_stream.h"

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

class DatabaseFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string refusal_;
};

TEST_F(DatabaseFileTest, WrittenFileIsScrambledAndReadsBack) {
  const std::string text = SampleText(5000);  // several read chunks on disk
  const std::string path = dir_.Path("virscan.mwdb");
  std::string error;
  ASSERT_TRUE(WriteDatabaseFile(path, text, error)) << error;

  const std::string stored = ReadWholeFile(path);
  // The stored bytes do not inflate as they stand; descrambling with DatabaseKey first recovers
  // the text.
  EXPECT_FALSE(Inflate(stored).has_value());
  EXPECT_EQ(Inflate(Descramble(stored, DatabaseKey())), text);

  // Preloaded, so the test shows that the read replaces the text rather than appending to it.
  std::string read = "stale";
  ASSERT_TRUE(ReadDatabaseText(path, read, refusal_));
  EXPECT_EQ(read, text);
}

TEST_F(DatabaseFileTest, LargeFileReadsBackWholeAndCutShortFails) {
  // More compressed bytes and text than the reader's buffers hold, so each is used many times.
  const std::string text = SampleText(40000);
  const std::string path = dir_.Path("virscan.mwdb");
  std::string error;
  ASSERT_TRUE(WriteDatabaseFile(path, text, error)) << error;
  const std::string stored = ReadWholeFile(path);
  // Over 1 MiB stored, so the reader's buffers refill many times.
  ASSERT_GT(stored.size(), 1u << 20);

  std::string read;
  ASSERT_TRUE(ReadDatabaseText(path, read, refusal_));
  EXPECT_EQ(read, text);
  const std::string cut = dir_.Write("cut.mwdb", stored.substr(0, stored.size() / 2));
  // Half the file must fail and leave read empty.
  EXPECT_FALSE(ReadDatabaseText(cut, read, refusal_));
  EXPECT_EQ(read, "");

  TMwdbDB database;
  // A file framed correctly but whose first line is not the magic line is refused and loads no
  // records.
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
    // Each refusal must clear read rather than leave the stale text.
    std::string read = "stale";
    EXPECT_FALSE(ReadDatabaseText(c.path, read, refusal_)) << c.what;
    EXPECT_EQ(read, "") << c.what;
  }
}

TEST_F(DatabaseFileTest, WriteReplacesAtomicallyAndLeavesNoTemporaryFile) {
  const std::string path = dir_.Write("virscan.mwdb", "old content");
  std::string error;
  ASSERT_TRUE(WriteDatabaseFile(path, SampleText(1), error)) << error;
  std::string read;
  ASSERT_TRUE(ReadDatabaseText(path, read, refusal_));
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
  // Only the two names remain, so neither failed write left a temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{"busy.mwdb", "virscan.mwdb"}));
}

TEST(CheckMagicLineTest, AcceptsOnlyTheMagicTextBeforeTheFirstLineFeed) {
  // Bytes up to 32 are trimmed on both sides. A line feed before the magic, any other byte before
  // or after it, a change of case, or a prefix one byte short fails. A lone carriage return is no
  // line end, so the text after it joins the line and fails. The line may be exactly kLongestLine
  // bytes but not one more.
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
      {kMagic + std::string(kLongestLine - kMagic.size(), ' ') + "\n", true},
      {kMagic + std::string(kLongestLine - kMagic.size() + 1, ' ') + "\n", false},
      {"DB-Format: (c) by Pelmarix, v1.0.2\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMagicLine(c.text), c.expected) << c.text;
}

}  // namespace
