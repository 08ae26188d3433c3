#include "archive/zip_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The bytes of data, of which those before from cannot be read (as in a zip's kept tail).
class MemoryInput final : public ArchiveInput {
 public:
  explicit MemoryInput(const std::string& data, int64_t from = 0) : data_(data), from_(from) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  int64_t ReadAt(int64_t offset, void* buffer, size_t length) const override {
    if (offset < from_ || offset > Size()) return -1;
    const size_t count = std::min(length, data_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, data_.data() + offset, count);
    return static_cast<int64_t>(count);
  }

 private:
  const std::string& data_;
  int64_t from_;
};

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

std::string Local(const std::string& name, const std::string& data) {
  std::string out;
  Put(out, 0x04034B50, 4);
  Put(out, 20, 2);  // version needed
  Put(out, 0, 2);   // flags
  Put(out, 0, 2);   // stored
  Put(out, 0, 4);   // time and date
  Put(out, 0, 4);   // checksum: never looked at by the layout check
  Put(out, data.size(), 4);
  Put(out, data.size(), 4);
  Put(out, name.size(), 2);
  Put(out, 0, 2);
  return out + name + data;
}

// A listed member: where its local header is (counted from the zip's start) and the
// compressed size the directory states.
struct Listed {
  std::string name;
  int64_t offset;
  int64_t compressed;
};

std::string Central(const Listed& member) {
  std::string out;
  Put(out, 0x02014B50, 4);
  Put(out, 20, 2);
  Put(out, 20, 2);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, 0, 4);
  Put(out, 0, 4);
  Put(out, member.compressed, 4);
  Put(out, member.compressed, 4);
  Put(out, member.name.size(), 2);
  Put(out, 0, 2);  // extra
  Put(out, 0, 2);  // comment
  Put(out, 0, 2);  // disk
  Put(out, 0, 2);
  Put(out, 0, 4);
  Put(out, member.offset, 4);
  return out + member.name;
}

std::string End(int64_t entries, int64_t directory_size, int64_t directory_offset,
                const std::string& comment = "") {
  std::string out;
  Put(out, 0x06054B50, 4);
  Put(out, 0, 4);
  Put(out, entries, 2);
  Put(out, entries, 2);
  Put(out, directory_size, 4);
  Put(out, directory_offset, 4);
  Put(out, comment.size(), 2);
  return out + comment;
}

// The local entries (name and data, one after the other), then a central directory that lists
// what listed says, then the end record with comment after it.
std::string ZipListing(const std::vector<std::pair<std::string, std::string>>& locals,
                       const std::vector<Listed>& listed, const std::string& comment = "") {
  std::string body;
  for (const auto& [name, data] : locals) body += Local(name, data);
  std::string directory;
  for (const Listed& member : listed) directory += Central(member);
  return body + directory +
         End(static_cast<int64_t>(listed.size()), static_cast<int64_t>(directory.size()),
             static_cast<int64_t>(body.size()), comment);
}

// The same, the directory listing the local entries numbered in listed as they are.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& locals,
                  const std::vector<size_t>& listed, const std::string& comment = "") {
  std::vector<Listed> members;
  int64_t offset = 0;
  for (const auto& [name, data] : locals) {
    members.push_back({name, offset, static_cast<int64_t>(data.size())});
    offset += static_cast<int64_t>(30 + name.size() + data.size());
  }
  std::vector<Listed> chosen;
  for (const size_t number : listed) chosen.push_back(members[number]);
  return ZipListing(locals, chosen, comment);
}

// The directory's end as a zip64 writer leaves it: the zip64 end record, its locator, then an
// end record whose fields say to look there.
std::string End64(int64_t entries, int64_t directory_size, int64_t directory_offset) {
  std::string out;
  Put(out, 0x06064B50, 4);
  Put(out, 44, 8);
  Put(out, 45, 2);
  Put(out, 45, 2);
  Put(out, 0, 8);  // this disk, the directory's disk
  Put(out, entries, 8);
  Put(out, entries, 8);
  Put(out, directory_size, 8);
  Put(out, directory_offset, 8);
  Put(out, 0x07064B50, 4);
  Put(out, 0, 4);
  Put(out, directory_offset + directory_size, 8);
  Put(out, 1, 4);
  return out + End(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
}

const std::vector<std::pair<std::string, std::string>> kTwo = {{"a.txt", "first member"},
                                                               {"b.txt", "second member"}};

TEST(ZipLayoutTest, EveryLocalHeaderMustBeListedAndNoneOverlap) {
  const std::string zip = ZipOf(kTwo, {0, 1});
  const struct {
    const char* what;
    std::string data;
    std::string reason;
  } cases[] = {
      {"two members, both listed", ZipOf(kTwo, {0, 1}), ""},
      {"listed in another order", ZipOf(kTwo, {1, 0}), ""},
      {"the last local entry unlisted", ZipOf(kTwo, {0}),
       "bytes 47 to 95 hold a member the central directory does not list"},
      {"the first local entry unlisted", ZipOf(kTwo, {1}),
       "bytes 0 to 47 hold a member the central directory does not list"},
      {"a local entry between two listed ones",
       ZipOf({{"a", "1"}, {"hidden.com", "payload"}, {"c", "3"}}, {0, 2}),
       "bytes 32 to 79 hold a member the central directory does not list"},
      {"two records of one local entry", ZipOf(kTwo, {0, 0, 1}), "members overlap at byte 0"},
      {"a member that starts inside another",
       ZipListing(kTwo, {{"a.txt", 0, 12}, {"b.txt", 40, 13}}), "members overlap at byte 40"},
      {"a member that states more data than it has",
       ZipListing(kTwo, {{"a.txt", 0, 20}, {"b.txt", 47, 13}}), "members overlap at byte 47"},
      // A self-extracting stub before the zip: offsets count from the zip's start.
      {"a stub before the zip", "#!/bin/sh\nexit 0\n" + zip, ""},
      // An end record in the comment: the last one is taken, which lists nothing, so all that
      // comes before it is outside its directory.
      {"a comment that holds an empty end record", ZipOf(kTwo, {0, 1}, End(0, 0, 0)),
       "bytes 0 to 219 hold a member the central directory does not list"},
      // The directory cut short: what is listed is checked, what is missing the library tells.
      {"a directory cut off", zip.substr(0, zip.size() - 22 - 51) + End(2, 102, 96), ""},
      // No end record: nothing to check, and the library then refuses the zip.
      {"no end record", zip.substr(0, zip.size() - 22), ""},
  };
  for (const auto& [what, data, reason] : cases) {
    const ZipLayoutFault fault = CheckZipLayout(MemoryInput(data), 100);
    EXPECT_EQ(fault.reason, reason) << what;
    EXPECT_FALSE(fault.too_many) << what;
  }
}

TEST(ZipLayoutTest, ADirectoryOfMoreThanTheBoundIsRefusedBeforeItIsRead) {
  const std::string zip = ZipOf(kTwo, {0, 1});
  EXPECT_TRUE(CheckZipLayout(MemoryInput(zip), 1).too_many);
  // The end record's count understated: the records themselves are counted too.
  std::string understated = zip;
  understated[understated.size() - 22 + 8] = 1;
  understated[understated.size() - 22 + 10] = 1;
  EXPECT_TRUE(CheckZipLayout(MemoryInput(understated), 1).too_many);
  EXPECT_FALSE(CheckZipLayout(MemoryInput(zip), 2).too_many);
}

// What reading a zip through its local headers found against what its directory lists: a
// listed member whose header that reading passed over (inside another's data, say) is hidden.
TEST(ZipLayoutTest, EveryListedMemberMustBeOneThatReadingFound) {
  const std::string zip = ZipOf(kTwo, {0, 1});
  const std::string body = zip.substr(0, 95);
  const std::string directory = zip.substr(95, zip.size() - 95 - 22);
  const std::string zip64 = body + directory + End64(2, 102, 95);
  const std::string stub = "#!/bin/sh\nexit 0\n";
  const struct {
    const char* what;
    std::string data;
    int64_t kept_from;
    std::vector<int64_t> walked;
    std::string reason;
  } cases[] = {
      {"both found", zip, 0, {0, 47}, ""},
      {"more found than listed", zip, 0, {0, 20, 47}, ""},
      {"the second passed over", zip, 0, {0},
       "member b.txt listed at byte 47 lies where reading the members found none"},
      {"a member listed inside another's data",
       ZipListing(kTwo, {{"a.txt", 0, 47}, {"x\x1B.com", 20, 1}}), 0, {0, 47},
       "member x\x1B.com listed at byte 20 lies where reading the members found none"},
      {"zip64 end records", zip64, 0, {0, 47}, ""},
      {"zip64, the first passed over", zip64, 0, {47},
       "member a.txt listed at byte 0 lies where reading the members found none"},
      {"bytes before the zip", stub + zip, 0, {17, 64}, ""},
      {"only the directory kept", zip, 95, {0, 47}, ""},
      {"the directory begins before the kept bytes", zip, 96, {0, 47},
       "its central directory does not lie within bytes 96 to 219"},
      {"no end record in the kept bytes", body, 1, {0, 47},
       "its central directory does not lie within bytes 1 to 95"},
      // Read whole and without an end record: the library found what there was.
      {"no end record", body, 0, {0, 47}, ""},
  };
  for (const auto& [what, data, kept_from, walked, reason] : cases) {
    const ZipLayoutFault fault =
        CheckZipListing(MemoryInput(data, kept_from), kept_from, walked, 100);
    EXPECT_EQ(fault.reason, reason) << what;
    EXPECT_FALSE(fault.too_many) << what;
  }
  EXPECT_TRUE(CheckZipListing(MemoryInput(zip), 0, std::vector<int64_t>{0, 47}, 1).too_many);
}

TEST(ZipLayoutTest, Zip64EndRecordsAreFollowedForTheLayoutToo) {
  const std::string zip = ZipOf(kTwo, {0, 1});
  const std::string directory = zip.substr(95, zip.size() - 95 - 22);
  EXPECT_EQ(CheckZipLayout(MemoryInput(zip.substr(0, 95) + directory + End64(2, 102, 95)), 100)
                .reason, "");
  EXPECT_EQ(CheckZipLayout(MemoryInput(zip.substr(0, 95) + directory.substr(0, 51) +
                                       End64(1, 51, 95)), 100).reason,
            "bytes 47 to 95 hold a member the central directory does not list");
}

}  // namespace
