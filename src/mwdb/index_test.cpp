/*
 * Tests the signature index through TMwdbDB. Entries are added, then found again by bucket, by
 * digest and by size and prefix. The tests check that buckets keep add order, that false-positive
 * markers are told apart from detections, and that digest and texts come back unchanged. They also
 * cover the build-once loose index and member sets, Clear, and lookups from eight threads at once.
 */
#include "mwdb/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mwdb/format.h"

namespace {

// Both digests are 40 lower-case hex digits, the form an entry keeps as 20 binary bytes rather
// than as text.
const std::string kDigestA = "6f1ed002ab5595859014ebf0951522d9b5c8a2e1";
const std::string kDigestB = "d2b0c0f5e8a7a1f0c3b4d5e6f708192a3b4c5d6e";

// Prefix and head hash are fixed, so entries land in one bucket unless size or tail is changed;
// extra is always empty.
void AddDemo(TMwdbDB& database, std::string_view name, std::string_view sha1, int64_t size = 733,
             uint64_t tail = 0xA8E2F05C3B7D6E19) {
  database.Add(name, size, 0x464C457F, 0x7C3D9E0A5B11F2E4, tail, sha1, "");
}

const TMwdbBucket* FindDemo(const TMwdbDB& database, int64_t size = 733,
                            uint64_t tail = 0xA8E2F05C3B7D6E19) {
  return database.FindBucket(0x464C457F, size, 0x7C3D9E0A5B11F2E4, tail);
}

// Bucket keys print the prefix as 8 upper-case hex digits, the size as signed decimal, and head
// and tail as 16 hex digits each. Loose keys put the size first. For example, prefix 0xA becomes
// "0000000A".
TEST(IndexKeyTest, UpperCaseFixedWidthHexAndSignedDecimal) {
  const struct {
    uint32_t prefix;
    int64_t size;
    uint64_t head;
    uint64_t tail;
    std::string bucket_key;
    std::string loose_key;
  } cases[] = {
      {0x464C457F, 733, 0x7C3D9E0A5B11F2E4, 0xA8E2F05C3B7D6E19,
       "464C457F:733:7C3D9E0A5B11F2E4:A8E2F05C3B7D6E19", "733:464C457F"},
      {0xA, 0, 0xB, 0xC, "0000000A:0:000000000000000B:000000000000000C", "0:0000000A"},
      {0, -5, 0, 0, "00000000:-5:0000000000000000:0000000000000000", "-5:00000000"},
      {UINT32_MAX, INT64_MIN, UINT64_MAX, UINT64_MAX,
       "FFFFFFFF:-9223372036854775808:FFFFFFFFFFFFFFFF:FFFFFFFFFFFFFFFF",
       "-9223372036854775808:FFFFFFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BucketKey(c.prefix, c.size, c.head, c.tail), c.bucket_key);
    EXPECT_EQ(LooseKey(c.size, c.prefix), c.loose_key);
  }
}

// "Other size" and "Other tail" each differ from the demo fingerprint in one value and so get
// their own bucket. "Second" has another digest but the same four values, so it joins "First" and
// "Third".
TEST(IndexTest, BucketHoldsEntriesOfEqualFingerprintInOrder) {
  TMwdbDB database;
  AddDemo(database, "First", kDigestA);
  AddDemo(database, "Other size", kDigestA, 734);
  AddDemo(database, "Other tail", kDigestA, 733, 1);
  AddDemo(database, "Second", kDigestB);
  AddDemo(database, "Third", kDigestA);
  // Counts entries over all buckets, not buckets.
  EXPECT_EQ(database.Count(), 5);

  const TMwdbBucket* bucket = FindDemo(database);
  ASSERT_NE(bucket, nullptr);
  ASSERT_EQ(bucket->Count(), 3);
  EXPECT_EQ(bucket->EntryAt(0).Name(), "First");
  EXPECT_EQ(bucket->EntryAt(1).Name(), "Second");
  EXPECT_EQ(bucket->EntryAt(2).Name(), "Third");
  EXPECT_EQ(bucket->FindExact(kDigestB)->Name(), "Second");
  ASSERT_NE(FindDemo(database, 734), nullptr);
  EXPECT_EQ(FindDemo(database, 734)->Count(), 1);
  EXPECT_EQ(FindDemo(database, 735), nullptr);
  // A prefix one lower than the demo prefix, with all else equal, finds no bucket.
  EXPECT_EQ(database.FindBucket(0x464C457E, 733, 0x7C3D9E0A5B11F2E4, 0xA8E2F05C3B7D6E19), nullptr);
}

TEST(IndexTest, MarkersAndDetections) {
  TMwdbDB database;
  AddDemo(database, "[Clean]Tool", kDigestA);
  AddDemo(database, "Demo.Dropper", kDigestA);
  // A name of just "[" already counts as a marker; an empty name does not (checked below).
  AddDemo(database, "[", kDigestB, 1);
  AddDemo(database, "", kDigestB, 2);
  AddDemo(database, "[Clean]Only", kDigestB, 3);

  const TMwdbBucket* mixed = FindDemo(database);
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->FindExact(kDigestA)->Name(), "Demo.Dropper");
  // FindBySha1 also returns markers, so the marker added first wins here, while FindExact and
  // FirstDetection skip it.
  EXPECT_EQ(mixed->FindBySha1(kDigestA)->Name(), "[Clean]Tool");
  EXPECT_EQ(mixed->FirstDetection()->Name(), "Demo.Dropper");
  // The size-733 bucket holds only entries with kDigestA.
  EXPECT_EQ(mixed->FindBySha1(kDigestB), nullptr);

  EXPECT_TRUE(FindDemo(database, 1)->EntryAt(0).IsFalsePositive());
  EXPECT_FALSE(FindDemo(database, 2)->EntryAt(0).IsFalsePositive());
  // The size-3 bucket holds only a marker, so only FindBySha1 finds anything there.
  EXPECT_EQ(FindDemo(database, 3)->FirstDetection(), nullptr);
  EXPECT_EQ(FindDemo(database, 3)->FindExact(kDigestB), nullptr);
  EXPECT_NE(FindDemo(database, 3)->FindBySha1(kDigestB), nullptr);
}

// Each case gets its own bucket through size i + 1. Upper-case, 39-digit, 41-digit, non-hex and
// empty digests are all stored as text and must still round-trip. The 300-character name and
// 200000-byte extra test long texts.
TEST(IndexTest, DigestAndTextsComeBackVerbatim) {
  const std::string long_name(300, 'N');
  const std::string long_extra(200000, 'x');
  const struct {
    std::string name;
    std::string sha1;
    std::string extra;
  } cases[] = {
      {"Lower", kDigestA, ""},
      {"Upper", "6F1ED002AB5595859014EBF0951522D9B5C8A2E1", ""},
      {"Short", kDigestA.substr(1), "extra"},
      {"Long", kDigestA + "0", ""},
      {"Not hex", "g" + kDigestA.substr(1), ""},
      {"", "", ""},
      {long_name, kDigestB, long_extra},
  };
  TMwdbDB database;
  for (size_t i = 0; i < std::size(cases); ++i) {
    database.Add(cases[i].name, int64_t(i) + 1, 1, 2, 3, cases[i].sha1, cases[i].extra);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TMwdbBucket* bucket = database.FindBucket(1, int64_t(i) + 1, 2, 3);
    ASSERT_NE(bucket, nullptr) << i;
    const TMwdbEntry& entry = bucket->EntryAt(0);
    EXPECT_EQ(entry.Name(), cases[i].name);
    EXPECT_EQ(entry.Sha1(), cases[i].sha1);
    EXPECT_EQ(entry.Extra(), cases[i].extra);
    EXPECT_EQ(bucket->FindBySha1(cases[i].sha1), &entry) << cases[i].name;
  }
  // Only the exact text matches: not the lower-case form of an upper-case digest, nor a prefix.
  EXPECT_EQ(database.FindBucket(1, 2, 2, 3)->FindBySha1(kDigestA), nullptr);
  // Size 3 holds the 39-digit text, which is kDigestA without its first digit. Size 1 holds
  // kDigestA, looked up below by that shorter text.
  EXPECT_EQ(database.FindBucket(1, 3, 2, 3)->FindBySha1(kDigestA), nullptr);
  EXPECT_EQ(database.FindBucket(1, 1, 2, 3)->FindBySha1(kDigestA.substr(1)), nullptr);
}

// Round r adds to sizes r+1 through 6, so size s gets the entries of rounds 0 to s-1. For example,
// size 3 gets "3.0", "3.1" and "3.2", added between other buckets' entries.
TEST(IndexTest, BucketsOfEverySizeKeepFileOrder) {
  TMwdbDB database;
  for (int round = 0; round < 6; ++round) {
    for (int size = round + 1; size <= 6; ++size) {
      AddDemo(database, std::to_string(size) + "." + std::to_string(round),
              round % 2 ? kDigestA : kDigestB, size);
    }
  }
  for (int size = 1; size <= 6; ++size) {
    const TMwdbBucket* bucket = FindDemo(database, size);
    ASSERT_NE(bucket, nullptr);
    ASSERT_EQ(bucket->Count(), size);
    for (int round = 0; round < size; ++round) {
      EXPECT_EQ(bucket->EntryAt(round).Name(), std::to_string(size) + "." + std::to_string(round));
    }
    // Even rounds use kDigestB and odd rounds kDigestA, so entry 0 is the first B and entry 1 the
    // first A. Size 1 has only round 0 and so no A.
    EXPECT_EQ(bucket->FindExact(kDigestB), &bucket->EntryAt(0));
    EXPECT_EQ(bucket->FindExact(kDigestA), size > 1 ? &bucket->EntryAt(1) : nullptr);
  }
}

// A and B share size and prefix but not tail, so they are separate buckets. C joins A's bucket.
// The loose list takes A's bucket first (A, then C) and then B.
TEST(IndexTest, LooseListFollowsBucketCreationThenFileOrder) {
  TMwdbDB database;
  AddDemo(database, "A", kDigestA);
  AddDemo(database, "B", kDigestA, 733, 1);  // same size and prefix, own bucket
  AddDemo(database, "C", kDigestB);
  AddDemo(database, "D", kDigestB, 9);
  // Before BuildLooseIndex, FindLoose finds nothing even for sizes that exist.
  EXPECT_TRUE(database.FindLoose(733, 0x464C457F).empty());

  database.BuildLooseIndex();
  auto names = [&database](int64_t size, uint32_t prefix) {
    std::vector<std::string> result;
    for (const TMwdbEntry* entry : database.FindLoose(size, prefix))
      result.push_back(entry->Name());
    return result;
  };
  const std::vector<std::string> expected = {"A", "C", "B"};
  EXPECT_EQ(names(733, 0x464C457F), expected);
  EXPECT_EQ(names(9, 0x464C457F), std::vector<std::string>{"D"});
  EXPECT_TRUE(names(733, 0x464C457E).empty());

  // A second build changes nothing.
  database.BuildLooseIndex();
  EXPECT_EQ(names(733, 0x464C457F), expected);
}

TEST(IndexTest, ClearFreesEverythingButTheCreationDate) {
  TMwdbDB database;
  // A magic line followed by a date line is enough for a valid load.
  ASSERT_TRUE(database.LoadFromText(std::string(kMagicLine) + "\n2026\n"));
  AddDemo(database, "A", kDigestA);
  database.BuildLooseIndex();
  database.Clear();
  EXPECT_EQ(database.Count(), 0);
  EXPECT_EQ(FindDemo(database), nullptr);
  EXPECT_TRUE(database.FindLoose(733, 0x464C457F).empty());
  EXPECT_EQ(database.CreationDate(), "2026");
  // After Clear the index takes new entries as before.
  AddDemo(database, "Again", kDigestA);
  EXPECT_EQ(FindDemo(database)->Count(), 1);
}

TEST(IndexTest, ConcurrentReadersFindEveryKey) {
  constexpr int kEntries = 50000;
  // Multiplying by an odd constant is one-to-one modulo 2^64, so every i gets its own tail and its
  // own bucket.
  auto tail_of = [](int i) { return uint64_t(i) * 0x9E3779B97F4A7C15ULL; };
  TMwdbDB database;
  std::vector<std::string> names(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    names[i] = "Entry." + std::to_string(i);
    // Few distinct sizes and prefixes, so loose groups are large.
    database.Add(names[i], i % 7, static_cast<uint32_t>(i % 3), 0x1234, tail_of(i), kDigestA, "");
  }
  database.BuildLooseIndex();

  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < kEntries; ++i) {
        const TMwdbBucket* bucket =
            database.FindBucket(static_cast<uint32_t>(i % 3), i % 7, 0x1234, tail_of(i));
        // Each reader checks the bucket's single entry both by name and by digest. It also checks
        // that the same key with head hash 0x1235 finds nothing.
        if (bucket == nullptr || bucket->EntryAt(0).Name() != names[i] ||
            bucket->FindExact(kDigestA) != &bucket->EntryAt(0) ||
            database.FindBucket(static_cast<uint32_t>(i % 3), i % 7, 0x1235, tail_of(i)) !=
                nullptr) {
          ++failures;
        }
      }
      size_t loose_total = 0;
      // The 7 sizes times 3 prefixes cover every group, so the loose lists must add up to each
      // entry exactly once.
      for (int size = 0; size < 7; ++size) {
        for (uint32_t prefix = 0; prefix < 3; ++prefix) {
          loose_total += database.FindLoose(size, prefix).size();
        }
      }
      if (loose_total != kEntries) ++failures;
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

// Before BuildMemberSets every query reports absence, and LargestSize reports -1.
TEST(IndexTest, MemberSetsHoldEverySizeAndHeadOnlyOnceBuilt) {
  TMwdbDB database;
  AddDemo(database, "A", kDigestA, 733);
  AddDemo(database, "B", kDigestB, 733);
  AddDemo(database, "C", kDigestB, int64_t{5} << 32);
  database.Add("D", 900, 0x04034B50, 0x1111, 0x2222, kDigestA, "");
  EXPECT_FALSE(database.HasSize(733));
  EXPECT_FALSE(database.HasPrefix(0x464C457F));
  EXPECT_EQ(database.LargestSize(), -1);
  database.BuildMemberSets();
  EXPECT_EQ(database.LargestSize(), int64_t{5} << 32);
  for (const int64_t size : {int64_t{733}, int64_t{900}, int64_t{5} << 32}) {
    EXPECT_TRUE(database.HasSize(size));
  }
  // 0 and 1 << 32 share their low 32 bits with 5 << 32, so these would show a size set that keeps
  // only the low half.
  for (const int64_t size : {int64_t{0}, int64_t{732}, int64_t{734}, int64_t{1} << 32}) {
    EXPECT_FALSE(database.HasSize(size)) << size;
  }
  const struct {
    uint32_t prefix;
    uint64_t head;
    bool has_head;
    bool has_prefix;
  } cases[] = {
      {0x464C457F, 0x7C3D9E0A5B11F2E4, true, true},  {0x04034B50, 0x1111, true, true},
      {0x04034B50, 0x7C3D9E0A5B11F2E4, false, true}, {0x464C457F, 0x1111, false, true},
      {0x04034B4F, 0x1111, false, false},            {0x04034B51, 0, false, false},
      {0, 0, false, false},                          {0xFFFFFFFF, ~uint64_t{0}, false, false},
  };
  // HasHead needs prefix and head from the same entry. D's prefix with the demo head, and the
  // reverse, are false even though HasPrefix holds for each. Prefixes one above and below D's are
  // absent.
  for (const auto& [prefix, head, has_head, has_prefix] : cases) {
    EXPECT_EQ(database.HasHead(prefix, head), has_head) << std::hex << prefix << " " << head;
    EXPECT_EQ(database.HasPrefix(prefix), has_prefix) << std::hex << prefix;
  }
}
