#include "archive/zip_tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string Pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

void Add(ZipTail& tail, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const std::string part = bytes.substr(at, piece);
    tail.Add(reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
}

std::string Read(const ZipTail& tail, int64_t offset, size_t length) {
  std::string out(length, '\0');
  const int64_t count = tail.ReadAt(offset, out.data(), length);
  if (count < 0) return "refused";
  out.resize(static_cast<size_t>(count));
  return out;
}

// Added in pieces that do and do not divide the ring's size: the last bytes read back whole,
// across the ring's end too, and nothing before them.
TEST(ZipTailTest, KeepsTheLastBytesWhileMembersAreFound) {
  constexpr auto kKept = static_cast<size_t>(kZipTailLeastBytes);
  const std::string bytes = Pattern(3 * kKept + 1000);
  for (const size_t piece : {size_t{1} << 16, size_t{4099}, kKept + 7}) {
    ZipTail tail(1 << 30);
    Add(tail, bytes.substr(0, 100), piece);
    EXPECT_EQ(tail.KeptFrom(), 0);
    EXPECT_EQ(Read(tail, 10, 50), bytes.substr(10, 50));
    Add(tail, bytes.substr(100), piece);
    const auto from = static_cast<int64_t>(bytes.size() - kKept);
    EXPECT_EQ(tail.Size(), static_cast<int64_t>(bytes.size())) << piece;
    EXPECT_EQ(tail.KeptFrom(), from) << piece;
    EXPECT_EQ(Read(tail, from, kKept), bytes.substr(static_cast<size_t>(from))) << piece;
    EXPECT_EQ(Read(tail, tail.Size() - 10, 100), bytes.substr(bytes.size() - 10)) << piece;
    EXPECT_EQ(Read(tail, from - 1, 10), "refused") << piece;
    EXPECT_EQ(Read(tail, tail.Size() + 1, 10), "refused") << piece;
  }
}

// After the members, what follows the last one is kept, up to the size asked for: more than a
// ring of the members' time, or less; past it, the last bytes of that size.
TEST(ZipTailTest, KeepsWhatFollowsTheMembersUpToItsSize) {
  constexpr auto kLeast = static_cast<size_t>(kZipTailLeastBytes);
  const std::string bytes = Pattern(8 * kLeast);
  const struct {
    size_t kept;
    size_t members_end;  // where the members ended
    size_t added_then;   // bytes added when that was told
    size_t added;        // bytes added in all
    size_t kept_from;
  } cases[] = {
      {4 * kLeast, kLeast, kLeast + 1000, 3 * kLeast, kLeast},  // all since the members
      {4 * kLeast, kLeast, kLeast + 1000, 6 * kLeast, 2 * kLeast},  // the last 4 x L
      {1000, kLeast, kLeast + 500, kLeast + 500, kLeast},  // a smaller size
      {1000, kLeast, kLeast + 500, kLeast + 5000, kLeast + 4000},
      {1000, kLeast, kLeast + 3000, kLeast + 3000, kLeast + 2000},
      {4 * kLeast, 10, 2 * kLeast, 2 * kLeast, kLeast},  // the end no longer kept
  };
  for (const auto& [kept, members_end, added_then, added, kept_from] : cases) {
    ZipTail tail(static_cast<int64_t>(kept));
    Add(tail, bytes.substr(0, added_then), 4099);
    tail.MembersEnd(static_cast<int64_t>(members_end));
    Add(tail, bytes.substr(added_then, added - added_then), 4099);
    EXPECT_EQ(tail.KeptFrom(), static_cast<int64_t>(kept_from)) << kept << " " << added;
    EXPECT_EQ(Read(tail, static_cast<int64_t>(kept_from), added),
              bytes.substr(kept_from, added - kept_from)) << kept << " " << added;
    EXPECT_EQ(Read(tail, static_cast<int64_t>(kept_from) - 1, 1), "refused");
  }
}

// A member starts at the first local header from where the reader began to look, as long as
// that is still kept.
TEST(ZipTailTest, AMemberStartsAtTheFirstLocalHeaderFromWhereItWasLookedFor) {
  const std::string header = "PK\x03\x04";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<int64_t> looked_from;
    std::vector<int64_t> starts;
  } cases[] = {
      {"headers where looked for", header + "data" + header + "more", {0, 8}, {0, 8}},
      {"other bytes before the header", "junkPK\x01" + header + "data", {0}, {7}},
      {"a header passed by is not taken", header + "data" + header, {1}, {8}},
      {"no header from there on", header + "data", {1}, {}},
      {"a header cut short", "dataPK\x03", {0}, {}},
  };
  for (const auto& [what, bytes, looked_from, starts] : cases) {
    ZipTail tail(1 << 20);
    Add(tail, bytes, 3);
    for (const int64_t position : looked_from) tail.Found(position);
    EXPECT_EQ(std::vector<int64_t>(tail.Starts().begin(), tail.Starts().end()), starts) << what;
  }
  // Looked for before the kept bytes: the first header among them (the reader passed no
  // header before it), and none when none is kept.
  ZipTail tail(1 << 20);
  const std::string far = Pattern(static_cast<size_t>(kZipTailLeastBytes) + 10);
  Add(tail, header + far + header + "data", 1000);
  tail.Found(4);
  EXPECT_EQ(std::vector<int64_t>(tail.Starts().begin(), tail.Starts().end()),
            std::vector<int64_t>{static_cast<int64_t>(4 + far.size())});
}

}  // namespace
