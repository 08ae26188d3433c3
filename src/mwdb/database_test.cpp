/*
 * Tests how TMwdbDB loads a database. LoadFromText must accept or refuse texts by their magic line
 * and date line. ParseRecordLine must give the same fields and numbers that DiagnoseRecordLine
 * reports. LoadFromFile is tested on files written by WriteDatabaseFile, including large files,
 * failed loads and repeated loads. Parsing on many threads must build the same index as parsing on
 * one, and overlong lines must be dropped whether they come from whole texts or from files read in
 * pieces.
 */
#include "mwdb/database.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/test_util.h"
#include "mwdb/format.h"
#include "mwdb/keystream.h"
#include "mwdb/record_line.h"
#include "mwdb/zlib_stream.h"

namespace {

// Held as a std::string so that the cases below can build texts with operator+.
const std::string kMagic(kMagicLine);
// A lower-case digest; the upper-case test below raises it to show that digests are compared as
// stored.
const std::string kSha1 = "6f1ed002ab5595859014ebf0951522d9b5c8a2e1";
// Name, decimal size, then prefix, head and tail in hex, then the digest; the lookups below use
// 733, 0x464C457F, 0x7C3D9E0A5B11F2E4 and 0xA8E2F05C3B7D6E19.
const std::string kRecord =
    "Demo.Dropper.A|733|464C457F|7C3D9E0A5B11F2E4|A8E2F05C3B7D6E19|" + kSha1;

// The magic line must be ended by LF or CR LF and followed by a date line: magic alone fails,
// while a lone CR after it fails even with a record. In the "records" case the blank line, the
// spaces line and the five-field "A|1|2|3|4" add nothing, so the count is 2.
TEST(LoadFromTextTest, MagicLineDateLineAndRecords) {
  const struct {
    const char* what;
    std::string text;
    bool loaded;
    int32_t count;
    std::string date;
  } cases[] = {
      {"magic alone", kMagic, false, 0, ""},
      {"magic and its line end", kMagic + "\n", false, 0, ""},
      {"blank date line", kMagic + "\n\n", true, 0, ""},
      {"date trimmed", kMagic + "\r\n \t2026-01-15 \r\n", true, 0, "2026-01-15"},
      {"date without line end", "  " + kMagic + " \n2026", true, 0, "2026"},
      {"lone CR line ends", kMagic + "\r2026\r" + kRecord + "\r", false, 0, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + kMagic + "\n2026\n" + kRecord, false, 0, ""},
      {"other letter case", "db-format: (c) by pelmarix, v1.0.1\n2026\n" + kRecord, false, 0, ""},
      {"records", kMagic + "\n2026\n" + kRecord + "\n\n  \n" + kRecord + "|x\r\nA|1|2|3|4\n", true,
       2, "2026"},
      {"record after CR LF and CR", kMagic + "\r\n2026\r" + kRecord, true, 1, "2026"},
  };
  // A fresh database for each case, since a load adds to the entries already held.
  for (const auto& c : cases) {
    TMwdbDB database;
    EXPECT_EQ(database.LoadFromText(c.text), c.loaded) << c.what;
    EXPECT_EQ(database.Count(), c.count) << c.what;
    EXPECT_EQ(database.CreationDate(), c.date) << c.what;
  }
}

// Size is decimal and takes leading blanks and a sign but nothing after the digits. The hex fields
// keep their low bits or overflow to zero: "1122334455" gives 0x22334455, and a 17-digit tail
// starting with 1 gives 0. An unclosed quote or only five fields drops the line.
TEST(ParseRecordLineTest, FieldsAndNumbersAsTheyLoad) {
  const struct {
    std::string line;
    bool added;
    std::string name;
    int64_t size;
    uint32_t prefix;
    uint64_t head;
    uint64_t tail;
    std::string sha1;
    std::string extra;
    std::vector<std::string> zero_fields;
  } cases[] = {
      {"N|1|A|B|C|s", true, "N", 1, 0xA, 0xB, 0xC, "s", "", {}},
      {"N|1|A|B|C|s|", true, "N", 1, 0xA, 0xB, 0xC, "s", "", {}},
      {"N|1|A|B|C|s|extra|ignored", true, "N", 1, 0xA, 0xB, 0xC, "s", "extra", {}},
      {"\"N|a\"\"b\"|1|a|b|c|s", true, "N|a\"b", 1, 0xA, 0xB, 0xC, "s", "", {}},
      {"N|1|\"A\"|B|C|\"s|t\"|\"\"", true, "N", 1, 0xA, 0xB, 0xC, "s|t", "", {}},
      {"\"open|1|A|B|C|s", false, "", 0, 0, 0, 0, "", "", {}},
      {" N |1|A|B|C| s ", true, " N ", 1, 0xA, 0xB, 0xC, " s ", "", {}},
      {"N|12a|A|B|C|s", true, "N", 0, 0xA, 0xB, 0xC, "s", "", {"Size"}},
      {"N| -5|A|B|C|s", true, "N", -5, 0xA, 0xB, 0xC, "s", "", {}},
      {"N|\t+7|A|B|C|s", true, "N", 7, 0xA, 0xB, 0xC, "s", "", {}},
      {"N|- 5|A|B|C|s", true, "N", 0, 0xA, 0xB, 0xC, "s", "", {"Size"}},
      {"N|5 |A|B|C|s", true, "N", 0, 0xA, 0xB, 0xC, "s", "", {"Size"}},
      {"N|-9223372036854775808|A|B|C|s", true, "N", INT64_MIN, 0xA, 0xB, 0xC, "s", "", {}},
      {"N|9223372036854775808|A|B|C|s", true, "N", 0, 0xA, 0xB, 0xC, "s", "", {"Size"}},
      {"N|1|1122334455|B|C|s", true, "N", 1, 0x22334455, 0xB, 0xC, "s", "", {}},
      {"N|1|A|0FFFFFFFFFFFFFFFF|C|s", true, "N", 1, 0xA, UINT64_MAX, 0xC, "s", "", {}},
      {"N|1|A|B|1FFFFFFFFFFFFFFFF|s", true, "N", 1, 0xA, 0xB, 0, "s", "", {"TailHash"}},
      {"N|1|a7f|7c3d9e0a5b11f2e4|C|s", true, "N", 1, 0xA7F, 0x7C3D9E0A5B11F2E4, 0xC, "s", "", {}},
      {"N||0x1| B|-1|s",
       true,
       "N",
       0,
       0,
       0,
       0,
       "s",
       "",
       {"Size", "Prefix", "HeadHash", "TailHash"}},
      {"N|1|A|B|C", false, "", 0, 0, 0, 0, "", "", {}},
      {" \t\x01", false, "", 0, 0, 0, 0, "", "", {}},
  };
  for (const auto& c : cases) {
    TMwdbDB database;
    database.ParseRecordLine(c.line);
    // The diagnosis must agree with what the parse did: dropped when nothing was added, and
    // zero_fields naming each number that did not parse and was stored as 0.
    const RecordDiagnosis diagnosis = DiagnoseRecordLine(c.line);
    EXPECT_EQ(diagnosis.dropped, !c.added) << c.line;
    EXPECT_EQ(diagnosis.zero_fields, c.zero_fields) << c.line;
    ASSERT_EQ(database.Count(), c.added ? 1 : 0) << c.line;
    if (!c.added) continue;
    // Finding the bucket by the expected numbers checks all four numeric fields at once.
    const TMwdbBucket* bucket = database.FindBucket(c.prefix, c.size, c.head, c.tail);
    ASSERT_NE(bucket, nullptr) << c.line;
    const TMwdbEntry& entry = bucket->EntryAt(0);
    EXPECT_EQ(entry.Name(), c.name) << c.line;
    EXPECT_EQ(entry.Sha1(), c.sha1) << c.line;
    EXPECT_EQ(entry.Extra(), c.extra) << c.line;
  }
}

// A digest is stored verbatim, so an upper-case one is found only by the same upper-case text.
TEST(ParseRecordLineTest, UpperCaseDigestLoadsButNeverMatchesAFileDigest) {
  TMwdbDB database;
  std::string upper = kSha1;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  database.ParseRecordLine("Demo|733|464C457F|7C3D9E0A5B11F2E4|A8E2F05C3B7D6E19|" + upper);
  const TMwdbBucket* bucket =
      database.FindBucket(0x464C457F, 733, 0x7C3D9E0A5B11F2E4, 0xA8E2F05C3B7D6E19);
  ASSERT_NE(bucket, nullptr);
  EXPECT_EQ(bucket->FindExact(kSha1), nullptr);
  EXPECT_NE(bucket->FindExact(upper), nullptr);
}

class LoadFromFileTest : public ::testing::Test {
 protected:
  std::string WriteDatabase(const std::string& name, const std::string& text) {
    std::string error;
    const std::string path = dir_.Path(name);
    EXPECT_TRUE(WriteDatabaseFile(path, text, error)) << error;
    return path;
  }
  TempDir dir_;
};

// About 20000 lines of text fill many inflate chunks, so line ends, CR LF and lone CR alike, fall
// on chunk boundaries.
TEST_F(LoadFromFileTest, LoadsEveryRecordOfALargeFile) {
  // Enough text for many inflate pieces, so lines are cut at piece boundaries.
  std::string text = kMagic + "\r\n2026-01-15\r\n";
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i) {
    text += "Demo." + std::to_string(i) + "|" + std::to_string(i + 1) + "|464C457F|" +
            std::to_string(i) + "|A8E2F05C3B7D6E19|" + kSha1 + (i % 2 ? "\r\n" : "\r");
  }
  TMwdbDB database;
  ASSERT_TRUE(database.LoadFromFile(WriteDatabase("big.mwdb", text)));
  EXPECT_EQ(database.Count(), kRecords);
  EXPECT_EQ(database.CreationDate(), "2026-01-15");
  // Every 997th record is checked; its head field was written as decimal digits but is read as
  // hex, hence the base-16 stoull.
  for (int i = 0; i < kRecords; i += 997) {
    const uint64_t head = std::stoull(std::to_string(i), nullptr, 16);
    const TMwdbBucket* bucket = database.FindBucket(0x464C457F, i + 1, head, 0xA8E2F05C3B7D6E19);
    ASSERT_NE(bucket, nullptr) << i;
    EXPECT_EQ(bucket->EntryAt(0).Name(), "Demo." + std::to_string(i));
  }
}

TEST_F(LoadFromFileTest, FailuresAndRepeatedLoads) {
  const std::string good =
      WriteDatabase("good.mwdb", kMagic + "\n2026-01-15\n" + kRecord + "\n" + kRecord + "\n");
  const std::string magic_only = WriteDatabase("magic.mwdb", kMagic + "\n");
  // Scrambled under another key, so unscrambling with the database key yields no valid zlib stream
  // and the load fails.
  const std::string other_key = dir_.Write(
      "other.mwdb", Descramble(Deflate(kMagic + "\n2026\n" + kRecord), "another-key-of-23-chars"));

  TMwdbDB database;
  // A missing file fails and adds nothing.
  EXPECT_FALSE(database.LoadFromFile(dir_.Path("missing.mwdb")));
  ASSERT_TRUE(database.LoadFromFile(good));
  EXPECT_EQ(database.Count(), 2);
  const TMwdbBucket* bucket =
      database.FindBucket(0x464C457F, 733, 0x7C3D9E0A5B11F2E4, 0xA8E2F05C3B7D6E19);
  ASSERT_NE(bucket, nullptr);
  EXPECT_EQ(bucket->Count(), 2);

  // A later load adds to what is held, and a failed one empties only the date.
  ASSERT_TRUE(database.LoadFromFile(good));
  // 2 + 2: the second load of the same file adds its entries again.
  EXPECT_EQ(database.Count(), 4);
  // The magic-only file has no date line, and the other-key file does not inflate; both fail,
  // which clears the date but keeps the four entries.
  EXPECT_FALSE(database.LoadFromFile(magic_only));
  EXPECT_FALSE(database.LoadFromFile(other_key));
  EXPECT_EQ(database.CreationDate(), "");
  EXPECT_EQ(database.Count(), 4);
}

// The loader parses jobs of lines on several threads; the index must be the one that reading the
// lines in turn on one thread gives: the same entries, each bucket's in file order. Small jobs
// put the entries of one bucket, and the runs of front-coded names, across many jobs.
TEST_F(LoadFromFileTest, ParallelParsingGivesTheIndexOfOneThread) {
  // What each line should load as, kept in file order to walk against the buckets.
  struct Record {
    std::string name;
    int64_t size;
    uint64_t head;
    std::string sha1;
    std::string extra;
  };
  // Text with LF alone goes to the jobs in whole pieces; any CR sends it through the line
  // splitter.
  for (const bool lf_only : {false, true}) {
    std::vector<Record> records;
    std::string text = kMagic + "\n2026-01-15\n";
    constexpr int kRecords = 12000;
    for (int i = 0; i < kRecords; ++i) {
      // 500 fingerprints over the whole file: buckets of about 24 entries each.
      const int key = (i * 7919) % 500;
      // Every fifth name starts with "[", which IsFalsePositive reports. The repeated i / 7
      // suffixes give runs of names that share their starts.
      Record record{(i % 5 == 0 ? "[Clean]" : "Family.") + std::string(i % 3, 'x') +
                        std::to_string(i / 7),
                    1000 + key, uint64_t(key) * 0x9E3779B97F4A7C15ULL, "", ""};
      char digest[41];
      std::snprintf(digest, sizeof digest, "%040x", i % 11);
      // Every 13th digest is not hex and must come back verbatim.
      record.sha1 = i % 13 == 0 ? "UPPER" + std::to_string(i) : digest;
      if (i % 4 == 0) record.extra = "note " + std::to_string(i);
      char line[256];
      std::snprintf(line, sizeof line, "%s|%lld|464C457F|%llX|A8E2F05C3B7D6E19|%s%s%s%s",
                    record.name.c_str(), static_cast<long long>(record.size),
                    static_cast<unsigned long long>(record.head), record.sha1.c_str(),
                    record.extra.empty() ? "" : "|", record.extra.c_str(),
                    lf_only ? "\n" : (i % 3 == 0 ? "\r\n" : (i % 3 == 1 ? "\n" : "\r")));
      text += line;
      // A short line and a blank line every 1000 records must be dropped without disturbing the
      // order of the other entries.
      if (i % 1000 == 0) text += "a line|too short\n\n";
      records.push_back(record);
    }
    const std::string path = WriteDatabase(lf_only ? "lf.mwdb" : "mixed.mwdb", text);

    // No parse threads and 4 MiB jobs, against three threads and 2048-byte jobs, so one bucket's
    // entries are spread over many jobs.
    TMwdbDB one_thread(MwdbLoadOptions{0, size_t{4} << 20});
    TMwdbDB threads(MwdbLoadOptions{3, 2048});
    ASSERT_TRUE(one_thread.LoadFromFile(path));
    ASSERT_TRUE(threads.LoadFromFile(path));
    // Built before FindLoose is used below.
    one_thread.BuildLooseIndex();
    threads.BuildLooseIndex();
    for (const TMwdbDB* database : {&one_thread, &threads}) {
      ASSERT_EQ(database->Count(), kRecords);
      for (int key = 0; key < 500; ++key) {
        const int64_t size = 1000 + key;
        const uint64_t head = uint64_t(key) * 0x9E3779B97F4A7C15ULL;
        const TMwdbBucket* bucket =
            database->FindBucket(0x464C457F, size, head, 0xA8E2F05C3B7D6E19);
        ASSERT_NE(bucket, nullptr) << key;
        int32_t index = 0;
        // The records of this size, taken in file order, must be the bucket's entries in the same
        // order.
        for (const Record& record : records) {
          if (record.size != size) continue;
          ASSERT_LT(index, bucket->Count()) << key;
          const TMwdbEntry& entry = bucket->EntryAt(index++);
          EXPECT_EQ(entry.Name(), record.name);
          EXPECT_EQ(entry.HeadHash(), head);
          EXPECT_EQ(entry.Sha1(), record.sha1);
          EXPECT_EQ(entry.Extra(), record.extra);
          EXPECT_EQ(entry.IsFalsePositive(), record.name.starts_with("["));
        }
        EXPECT_EQ(bucket->Count(), index) << key;
        // The loose lookup by size and prefix must point at the bucket's own entries, in the
        // bucket's order.
        const auto loose = database->FindLoose(size, 0x464C457F);
        ASSERT_EQ(loose.size(), size_t(index)) << key;
        for (int32_t i = 0; i < index; ++i) EXPECT_EQ(loose[i], &bucket->EntryAt(i)) << key;
      }
    }
  }
}

// A line longer than any real one is dropped, from a whole text and from a file read in pieces
// alike (one at the longest length kept, and one just past it, cut across the reader's pieces).
TEST_F(LoadFromFileTest, OverlongLinesAreDroppedAndTheirNeighboursKept) {
  // A line of exactly length bytes: kRecord, a separator, then x's as an extra field.
  const auto padded = [](size_t length) {
    return kRecord + "|" + std::string(length - kRecord.size() - 1, 'x');
  };
  // Of these four lines only the one at kLongestLine and the plain record are kept. The 600 KiB
  // line spans several of the reader's 256 KiB chunks.
  const std::string records = padded(kLongestLine) + "\n" + padded(kLongestLine + 1) + "\n" +
                              std::string(600 * 1024, 'y') + "\n" + kRecord + "\n";
  const struct {
    const char* what;
    std::string text;
    std::string date;
  } cases[] = {
      {"overlong records", kMagic + "\n2026\n" + records, "2026"},
      {"overlong date line", kMagic + "\n" + std::string(kLongestLine + 1, '2') + "\n" + records,
       ""},
  };
  for (const auto& c : cases) {
    TMwdbDB from_text;
    TMwdbDB from_file;
    EXPECT_TRUE(from_text.LoadFromText(c.text)) << c.what;
    EXPECT_TRUE(from_file.LoadFromFile(WriteDatabase("overlong.mwdb", c.text))) << c.what;
    for (const TMwdbDB* database : {&from_text, &from_file}) {
      EXPECT_EQ(database->Count(), 2) << c.what;
      EXPECT_EQ(database->CreationDate(), c.date) << c.what;
    }
  }
  EXPECT_FALSE(DiagnoseRecordLine(padded(kLongestLine)).dropped);
  // The reason names the limit that kLongestLine sets.
  EXPECT_EQ(DiagnoseRecordLine(padded(kLongestLine + 1)).reason, "longer than 65536 bytes");
}

}  // namespace
