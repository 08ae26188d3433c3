#include "mwdb/database_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/test_util.h"
#include "mwdb/database.h"
#include "mwdb/format.h"

namespace {

constexpr uint32_t kPrefix = 0x464C457F;
constexpr uint64_t kTail = 0xA8E2F05C3B7D6E19;
constexpr int kKeys = 120;

// Three entries a fingerprint, in three runs across the file, some with a digest kept verbatim
// and a note: what the image must give back in order.
std::string DatabaseText(const std::string& family, const std::string& date) {
  std::string text = std::string(kMagicLine) + "\n" + date + "\n";
  for (int round = 0; round < 3; ++round) {
    for (int key = 0; key < kKeys; ++key) {
      char line[200];
      std::snprintf(line, sizeof line, "%s%d.%d|%d|464C457F|%X|A8E2F05C3B7D6E19|%s%040x%s\n",
                    family.c_str(), key, round, 1000 + key, key * 7919,
                    key % 9 == 0 ? "UPPER" : "", key, round == 1 ? "|a note" : "");
      text += line;
    }
  }
  return text;
}

// Every bucket's names and digests in order, and the date: an index as a lookup sees it.
std::string Describe(const TMwdbDB& database) {
  std::string description = database.CreationDate() + "\n";
  for (int key = 0; key < kKeys; ++key) {
    const TMwdbBucket* bucket = database.FindBucket(kPrefix, 1000 + key, key * 7919, kTail);
    if (bucket == nullptr) continue;
    for (int32_t i = 0; i < bucket->Count(); ++i) {
      const TMwdbEntry& entry = bucket->EntryAt(i);
      description += entry.Name() + " " + entry.Sha1() + " " + entry.Extra() + "\n";
    }
  }
  return description;
}

class DatabaseImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = Write("virscan.mwdb", DatabaseText("Demo.A.", "2026-01-15"));
    image_ = DatabaseImagePath(path_);
    if (!TakeFileKey(path_, EntryType::Unresolved, key_)) {
      GTEST_SKIP() << "this file system gives no key a compiled index could be bound to";
    }
    TMwdbDB parsed;
    ASSERT_TRUE(parsed.LoadFromText(DatabaseText("Demo.A.", "2026-01-15")));
    expected_ = Describe(parsed);
    ASSERT_TRUE(other_.LoadFromText(DatabaseText("Other.B.", "2030-12-31")));
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string error;
    const std::string path = dir_.Path(name);
    EXPECT_TRUE(WriteDatabaseFile(path, text, error)) << error;
    return path;
  }

  // What a load with compiled indexes on finds in the database file.
  std::string Load() {
    TMwdbDB database(MwdbLoadOptions{2, 4096, 1});
    EXPECT_TRUE(database.LoadFromFile(path_));
    return Describe(database);
  }

  // An image of another index made for the database as it is: used, it shows.
  void ForgeImage(const std::string& at) {
    ASSERT_TRUE(SaveDatabaseImage(at, key_, other_, other_.CreationDate()));
  }

  TempDir dir_;
  std::string path_;
  std::string image_;
  FileKey key_;
  std::string expected_;
  TMwdbDB other_;
};

TEST_F(DatabaseImageTest, WrittenByALoadAndTakenWholeByTheNext) {
  EXPECT_EQ(Load(), expected_);
  ASSERT_TRUE(std::filesystem::is_regular_file(image_));
  EXPECT_EQ(Load(), expected_);
  TMwdbDB database(MwdbLoadOptions{0, 4096, 1});
  std::string date;
  FileKey key;
  ASSERT_TRUE(TakeFileKey(path_, EntryType::Unresolved, key));
  ASSERT_TRUE(LoadDatabaseImage(image_, key, database, date));
  EXPECT_EQ(database.Count(), 3 * kKeys);
  EXPECT_EQ(date, "2026-01-15");
}

TEST_F(DatabaseImageTest, TakenOnlyForTheStateOfTheDatabaseItWasMadeFor) {
  ForgeImage(image_);
  const std::string forged = Describe(other_);
  EXPECT_EQ(Load(), forged);

  // A new modification time changes the key; the load parses and replaces the image.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(Load(), expected_);
  EXPECT_EQ(Load(), expected_);

  // So does a database written again with the same text (another inode, other times).
  ASSERT_TRUE(TakeFileKey(path_, EntryType::Unresolved, key_));
  ForgeImage(image_);
  EXPECT_EQ(Load(), forged);
  Write("virscan.mwdb", DatabaseText("Demo.A.", "2026-01-15"));
  EXPECT_EQ(Load(), expected_);
}

// Whatever is wrong with the image, the database is parsed and the index is the database's.
TEST_F(DatabaseImageTest, RefusedWhenItCannotBeReliedOn) {
  const auto damaged_at = [this](double where) {
    return [this, where] {
      std::string bytes = ReadWholeFile(image_);
      bytes[static_cast<size_t>(where * static_cast<double>(bytes.size() - 1))] ^= 0x20;
      TempDir::WriteAt(image_, bytes);
    };
  };
  const struct {
    const char* what;
    std::function<void()> spoil;
    bool root_only;
  } cases[] = {
      {"a byte of the header", damaged_at(0.01), false},
      {"a byte of the entries", damaged_at(0.2), false},
      {"a byte of the texts", damaged_at(0.9), false},
      {"the last byte", damaged_at(1.0), false},
      {"cut short",
       [this] { std::filesystem::resize_file(image_, std::filesystem::file_size(image_) - 1); },
       false},
      {"a byte more",
       [this] { TempDir::WriteAt(image_, ReadWholeFile(image_) + "x"); }, false},
      {"a link to a good one",
       [this] {
         std::filesystem::rename(image_, image_ + ".real");
         std::filesystem::create_symlink(image_ + ".real", image_);
       },
       false},
      {"writable by the group", [this] { ASSERT_EQ(chmod(image_.c_str(), 0664), 0); }, true},
      {"owned by another user", [this] { ASSERT_EQ(chown(image_.c_str(), 65534, 0), 0); }, true},
  };
  for (const auto& c : cases) {
    if (c.root_only && geteuid() != 0) continue;
    std::filesystem::remove(image_);
    ForgeImage(image_);
    c.spoil();
    EXPECT_TRUE(Load() == expected_) << c.what;
    // The load put a good image in its place.
    EXPECT_FALSE(std::filesystem::is_symlink(image_)) << c.what;
    EXPECT_TRUE(Load() == expected_) << c.what;
  }
}

// The checksum guards the content; the image's structure is checked on its own, so that even an
// image whose checksum was made to fit never leads a lookup outside the index.
TEST(IndexImageTest, EveryDamagedImageIsRefusedOrStaysInsideTheIndex) {
  TMwdbDB source;
  ASSERT_TRUE(source.LoadFromText(DatabaseText("Demo.", "2026")));
  std::string image;
  ASSERT_TRUE(source.WriteImage([&image](std::string_view piece) {
    image.append(piece);
    return true;
  }));
  // Read only, never mapped: the way an image is taken where it cannot be mapped.
  struct StringSource : ImageSource {
    explicit StringSource(const std::string& bytes) : bytes(bytes) {}
    bool Read(void* buffer, size_t length) override {
      if (length > bytes.size() - offset) return false;
      std::memcpy(buffer, bytes.data() + offset, length);
      offset += length;
      return true;
    }
    PageBlock Map(size_t, size_t, size_t) override { return {}; }
    const std::string& bytes;
    size_t offset = 0;
  };
  const auto read_from = [](const std::string& bytes, TMwdbIndex& index) {
    StringSource source(bytes);
    return index.ReadImage(source, bytes.size());
  };
  TMwdbIndex whole;
  ASSERT_TRUE(read_from(image, whole));
  EXPECT_EQ(whole.Count(), source.Count());
  for (size_t cut = 0; cut < image.size(); cut += 97) {
    TMwdbIndex index;
    EXPECT_FALSE(read_from(image.substr(0, cut), index)) << cut;
    EXPECT_EQ(index.Count(), 0) << cut;
  }
  // Every byte of the counts at the head, then bytes throughout.
  for (size_t at = 0; at < image.size(); at += at < 64 ? 1 : 29) {
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = image;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      TMwdbIndex index;
      if (!read_from(damaged, index)) continue;
      for (int key = 0; key < kKeys; ++key) {
        const TMwdbBucket* bucket = index.FindBucket(kPrefix, 1000 + key, key * 7919, kTail);
        for (int32_t i = 0; bucket != nullptr && i < bucket->Count(); ++i) {
          EXPECT_LT(bucket->EntryAt(i).Name().size(), image.size()) << at;
        }
      }
    }
  }
}

}  // namespace
