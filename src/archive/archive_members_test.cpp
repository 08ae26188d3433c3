/*
 * Tests of the archive walk: libarchive's writer builds zips and tars in memory, MemoryInput feeds
 * them to WalkArchive and counts its reads, and Recorder keeps every visitor call as a "|"-joined
 * chain of names. Fingerprints and SHA-1 digests of the streamed members are checked against ones
 * computed from the whole data. Bounds are checked through the reasons the walk gives. The bytes a
 * walk takes are measured as the change in the run's ArchiveCounts totals. MemberDisplayName and
 * MayBeArchive are checked against tables of cases.
 */
#include "archive/archive_members.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "core/sha1.h"

namespace {

// One member to be written: its path in the archive and its whole data.
struct Member {
  std::string name;
  std::string data;
};

// An archive made in memory by the library's writer: "zip", or "tar" with a filter.
std::string ArchiveOf(const std::vector<Member>& members, const char* format,
                      const char* filter = "none") {
  // The writer fills this fixed 4 MiB buffer and sets used to the bytes it wrote, so the buffer is
  // cut to that length once the writer is closed.
  std::string buffer(4 << 20, '\0');
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_by_name(writer, format);
  // With "none" no filter is added, so "zip" gives a plain zip and a tar format gives an
  // uncompressed tar.
  if (std::strcmp(filter, "none") != 0) archive_write_add_filter_by_name(writer, filter);
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const Member& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size is set before the header is written, because a tar header carries the member's
    // size.
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, member.data.data(), member.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the archive's trailing records, so used is final only after this call.
  archive_write_close(writer);
  archive_write_free(writer);
  buffer.resize(used);
  return buffer;
}

// Reads from a string it only refers to, so the string must outlive the input; reads counts every
// ReadAt call, and it is mutable because ReadAt is const.
class MemoryInput final : public ArchiveInput {
 public:
  explicit MemoryInput(const std::string& data) : data_(data) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  int64_t ReadAt(int64_t offset, void* buffer, size_t length) const override {
    ++reads;
    // Reads are clamped to the bytes left: with 1000 bytes, offset 900 and length 512 give 100.
    // The offset is taken to be at most the size, as the walk reads nothing at or past Size().
    const size_t count = std::min(length, data_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, data_.data() + offset, count);
    return static_cast<int64_t>(count);
  }

  mutable int reads = 0;

 private:
  const std::string& data_;
};

struct Seen {
  std::string name;
  FileFingerprint fingerprint;
  std::string sha1;
};

// With wanted below zero every size is wanted and LargestSize is INT64_MAX; otherwise only members
// of exactly that size are. When head is set, only that head hash passes WantsHead, and the prefix
// is ignored.
class Recorder final : public ArchiveVisitor {
 public:
  explicit Recorder(int64_t wanted = -1) : wanted_(wanted) {}
  bool WantsSize(int64_t size) const override { return wanted_ < 0 || size == wanted_; }
  int64_t LargestSize() const override { return wanted_ < 0 ? INT64_MAX : wanted_; }
  bool WantsHead(uint32_t, uint64_t head_hash) const override {
    return !head || *head == head_hash;
  }
  void Read(std::span<const std::string> names, const FileFingerprint& fingerprint,
            const std::string& sha1) override {
    read.push_back({Joined(names), fingerprint, sha1});
  }
  void Skipped(std::span<const std::string> names) override { skipped.push_back(Joined(names)); }
  void Failed(std::span<const std::string> names, std::string_view reason) override {
    failed.push_back(Joined(names) + " : " + std::string(reason));
  }

  std::optional<uint64_t> head;  // the only head hash wanted, if set
  std::vector<Seen> read;
  std::vector<std::string> skipped;
  std::vector<std::string> failed;

 private:
  // Each name is preceded by "|": {"inner.zip", "in/x"} gives "|inner.zip|in/x", and an empty
  // chain gives "", so a failed outermost archive is recorded as " : reason".
  static std::string Joined(std::span<const std::string> names) {
    std::string joined;
    for (const std::string& name : names) joined += "|" + name;
    return joined;
  }
  int64_t wanted_;
};

// The same seed always gives the same bytes; each byte is the low byte of one generator output.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

FileFingerprint FingerprintOf(const std::string& data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const auto size = static_cast<int64_t>(data.size());
  // The head covers min(size, kFingerprintEdgeBytes) bytes. A tail is passed only when the data is
  // longer than that; otherwise its length is 0.
  const int64_t edge = std::min(size, kFingerprintEdgeBytes);
  return FingerprintFromEdges(size, bytes, edge, bytes + size - edge,
                              size > kFingerprintEdgeBytes ? kFingerprintEdgeBytes : 0);
}

// The streamed fingerprint and digest equal the ones of the whole data, at every size around
// the edges of the head and the tail ring, and across the blocks the data comes in.
TEST(ArchiveMembersTest, StreamedFingerprintAndDigestAreTheWholeFiles) {
  std::vector<Member> members;
  for (const size_t size : {1, 4, 255, 256, 257, 511, 513, 65536 + 300, 300000}) {
    members.push_back({"m" + std::to_string(size), RandomBytes(size, static_cast<unsigned>(size))});
  }
  // A zip without a filter, then restricted pax tars under each compressor the walk unpacks.
  for (const auto& [format, filter] : {std::pair{"zip", "none"}, std::pair{"paxr", "gzip"},
                                       std::pair{"paxr", "xz"}, std::pair{"paxr", "bzip2"}}) {
    const std::string archive = ArchiveOf(members, format, filter);
    Recorder recorder;
    WalkArchive(MemoryInput(archive), recorder);
    // ASSERT stops the case before read[i] is indexed if the counts differ; members are expected
    // in the order they were written.
    ASSERT_EQ(recorder.read.size(), members.size()) << format << " " << filter;
    EXPECT_TRUE(recorder.failed.empty());
    for (size_t i = 0; i < members.size(); ++i) {
      const FileFingerprint expected = FingerprintOf(members[i].data);
      const Seen& seen = recorder.read[i];
      EXPECT_EQ(seen.name, "|" + members[i].name);
      EXPECT_EQ(seen.fingerprint.Size, expected.Size) << seen.name;
      EXPECT_EQ(seen.fingerprint.Prefix, expected.Prefix) << seen.name;
      EXPECT_EQ(seen.fingerprint.HeadHash, expected.HeadHash) << seen.name;
      EXPECT_EQ(seen.fingerprint.TailHash, expected.TailHash) << seen.name;
      EXPECT_EQ(seen.sha1, Sha1Hex(Sha1Of(members[i].data))) << seen.name;
    }
  }
}

TEST(ArchiveMembersTest, OnlyWantedSizesAreReadAndNestedArchivesAreWalked) {
  const std::string inner = ArchiveOf({{"in/x", RandomBytes(700, 1)}}, "zip");
  const std::string outer = ArchiveOf(
      {{"a", RandomBytes(700, 2)}, {"b", RandomBytes(800, 3)}, {"inner.zip", inner}}, "paxr",
      "gzip");
  // Only size 700 is wanted, so "a" and "in/x" are read and "b" is skipped. "inner.zip" is not 700
  // bytes, so it is reported as skipped, yet it is still walked as a nested archive.
  Recorder recorder(700);
  WalkArchive(MemoryInput(outer), recorder);
  std::vector<std::string> read;
  for (const Seen& seen : recorder.read) read.push_back(seen.name);
  EXPECT_EQ(read, (std::vector<std::string>{"|a", "|inner.zip|in/x"}));
  EXPECT_EQ(recorder.skipped, (std::vector<std::string>{"|b", "|inner.zip"}));
  EXPECT_TRUE(recorder.failed.empty());
}

// Its first bytes tell that a member of a wanted size cannot match: it is not judged, and in a
// zip the rest is not unpacked, which the bytes the walk took show (a compressed tar must be
// unpacked to be skipped).
TEST(ArchiveMembersTest, AMemberWhoseHeadIsNoSignaturesIsNotReadPastIt) {
  // Both members are 300 random bytes followed by 4 MiB of zeros. Flipping byte 255 of "other"
  // changes its head hash, so WantsHead turns it down. "short" is shorter than a head, so it is
  // read whole, as expected below.
  const std::string wanted = RandomBytes(300, 4) + std::string(4 << 20, '\0');
  std::string other = wanted;
  other[255] ^= 1;
  const struct {
    const char* format;
    const char* filter;
    int64_t most_taken;
  } cases[] = {{"zip", "none", int64_t{5} << 20}, {"paxr", "gzip", int64_t{9} << 20}};
  for (const auto& [format, filter, most_taken] : cases) {
    const std::string archive =
        ArchiveOf({{"other", other}, {"short", "tiny"}, {"wanted", wanted}}, format, filter);
    Recorder recorder;
    recorder.head = FingerprintOf(wanted).HeadHash;
    // The counts are totals shared by every walk of the run, so only the difference belongs to
    // this walk.
    const int64_t before = ArchiveCounts().bytes_read;
    WalkArchive(MemoryInput(archive), recorder);
    ASSERT_EQ(recorder.read.size(), 2u) << format;
    EXPECT_EQ(recorder.read[0].name, "|short");
    EXPECT_EQ(recorder.read[1].name, "|wanted");
    EXPECT_EQ(recorder.read[1].sha1, Sha1Hex(Sha1Of(wanted)));
    EXPECT_EQ(recorder.skipped, (std::vector<std::string>{"|other"})) << format;
    EXPECT_TRUE(recorder.failed.empty()) << format;
    EXPECT_LT(ArchiveCounts().bytes_read - before, most_taken) << format;
  }
}

// A zip's reader seeks past every member it skips; a header the last read brought is not read
// again, so a zip of many small members costs a few reads, not one or more a member.
TEST(ArchiveMembersTest, AZipOfSmallMembersIsReadInAFewReads) {
  std::vector<Member> members;
  for (unsigned i = 0; i < 100; ++i) {
    members.push_back({"m" + std::to_string(i), RandomBytes(1500 + i, i)});
  }
  const std::string archive = ArchiveOf(members, "zip");
  // Only size 1 is wanted and every member is at least 1500 bytes, so each member is skipped
  // without being read.
  Recorder recorder(1);  // no member is of a wanted size: each is skipped
  const MemoryInput input(archive);
  WalkArchive(input, recorder);
  EXPECT_EQ(recorder.skipped.size(), members.size());
  EXPECT_TRUE(recorder.failed.empty());
  EXPECT_LT(input.reads, 25) << archive.size() << " bytes";
}

TEST(ArchiveMembersTest, BoundsEndTheWalkWithAReason) {
  // Skipping "big" in a gzip tar still unpacks its 3 MiB, so the 1 MiB bound on unpacked bytes
  // ends the walk of the outermost archive, whose chain is empty.
  const std::string zeros(3 << 20, '\0');
  const std::string archive = ArchiveOf({{"big", zeros}, {"after", "x"}}, "paxr", "gzip");
  ArchiveLimits limits;
  limits.archive_bytes = 1 << 20;
  Recorder skipping(1);
  WalkArchive(MemoryInput(archive), skipping, limits);
  EXPECT_EQ(skipping.failed, (std::vector<std::string>{" : unpacks to more than 1 MiB"}));

  // Limits are reset to their defaults, so only the per-member bound can end this walk. Reading
  // stays empty: "big" is never reported in part, and "after" is never reached.
  limits = {};
  limits.member_bytes = 1 << 20;
  Recorder reading;
  WalkArchive(MemoryInput(archive), reading, limits);
  EXPECT_EQ(reading.failed, (std::vector<std::string>{" : member big is larger than 1 MiB"}));
  EXPECT_TRUE(reading.read.empty());
}

// A nested zip's directory is read once its members have passed, from the bytes kept after
// them: the library's zips (data descriptors, extra fields) two levels down pass, and a
// directory larger than the bytes kept is an error of that zip only.
TEST(ArchiveMembersTest, ANestedZipsDirectoryIsCheckedWithinItsBound) {
  // Each central directory entry takes at least its fixed 46-byte header plus a name of 4 or 5
  // bytes, so 100 entries take over 5000 bytes, which is more than the 1000 kept in the second
  // case.
  std::vector<Member> many;
  for (unsigned i = 0; i < 100; ++i) {
    many.push_back({"d/m" + std::to_string(i), RandomBytes(90, i)});
  }
  const std::string middle = ArchiveOf({{"inner.zip", ArchiveOf(many, "zip")}, {"x", "y"}}, "zip");
  const std::string outer = ArchiveOf({{"middle.zip", middle}, {"after", "z"}}, "paxr", "gzip");
  for (const int64_t kept : {int64_t{8} << 20, int64_t{1000}}) {
    ArchiveLimits limits;
    limits.zip_tail_bytes = kept;
    Recorder recorder;
    WalkArchive(MemoryInput(outer), recorder, limits);
    std::vector<std::string> read;
    for (const Seen& seen : recorder.read) read.push_back(seen.name);
    // Even when its directory check fails, inner.zip's members are read and "after" in the outer
    // tar is still reached: the failure belongs to that zip only.
    EXPECT_NE(std::find(read.begin(), read.end(), "|middle.zip|inner.zip|d/m99"), read.end());
    EXPECT_NE(std::find(read.begin(), read.end(), "|after"), read.end());
    if (kept == 1000) {
      ASSERT_EQ(recorder.failed.size(), 1u);
      EXPECT_EQ(recorder.failed[0].rfind(
                    "|middle.zip|inner.zip : its central directory does not lie within bytes ", 0),
                0u) << recorder.failed[0];
    } else {
      EXPECT_TRUE(recorder.failed.empty()) << recorder.failed[0];
    }
  }
}

TEST(ArchiveMembersTest, WhatIsNoArchiveIsPassedOverSilently) {
  const std::string text = "just a text file, long enough to be looked at" + std::string(600, 'x');
  // The text is no archive. The second input is a gzip stream holding no tar. Neither gives a read
  // or a skipped member.
  for (const std::string& data : {text, ArchiveOf({{"x", text}}, "raw", "gzip")}) {
    Recorder recorder;
    WalkArchive(MemoryInput(data), recorder);
    EXPECT_TRUE(recorder.read.empty() && recorder.skipped.empty());
  }
}

TEST(ArchiveMembersTest, MemberNamesCannotForgeNesting) {
  const struct {
    std::vector<std::string> names;
    std::string printed;
  } cases[] = {
      {{"a/b.txt"}, "/t/x.zip//a/b.txt"},
      {{"/etc//passwd"}, "/t/x.zip//etc/passwd"},
      {{"in.zip", "//a.zip///b"}, "/t/x.zip//in.zip//a.zip/b"},
  };
  // A run of "/" is printed as one and a leading "/" is dropped, so "/etc//passwd" prints as
  // "etc/passwd" after the archive's "//".
  for (const auto& [names, printed] : cases) {
    EXPECT_EQ(MemberDisplayName("/t/x.zip", names), printed);
  }
}

TEST(ArchiveMembersTest, OnlyArchiveHeadsAndTarSizesGoToTheWalk) {
  const struct {
    uint32_t prefix;
    int64_t size;
    bool archive;
  } cases[] = {
      {0x04034B50, 100, true},   {0x08074B50, 100, true}, {0x00088B1F, 100, true},
      {0x39685A42, 100, true},
      {0x587A37FD, 100, true},   {0x464C457F, 10240, true}, {0x464C457F, 10241, false},
      {0x464C457F, 512, false},  {0x06054B50, 22, false},
  };
  // The first five prefixes pass at size 100. A prefix expected false at some sizes is no archive
  // head, so the size alone decides: 10240 passes, while 10241 and 512 do not. The 22-byte case
  // fails as well.
  for (const auto& [prefix, size, archive] : cases) {
    FileFingerprint fingerprint;
    fingerprint.Prefix = prefix;
    fingerprint.Size = size;
    EXPECT_EQ(MayBeArchive(fingerprint), archive) << std::hex << prefix << " " << size;
  }
}

}  // namespace
