// Arbitrary bytes through every layer of the database reader: as a scrambled file, and as a
// database text directly, so that line and record parsing see input no deflater would make. The
// file is also loaded as start-up loads it, streamed through two threads, which must reach what
// the whole-buffer path reaches. Every index loaded is written as an image and read back, which
// must give the same buckets; and the bytes are read as an image themselves, which must be
// refused or give an index whose entries can all be read.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mwdb/database.h"
#include "mwdb/format.h"
#include "mwdb/keystream.h"
#include "mwdb/record_line.h"
#include "mwdb/text_lines.h"
#include "mwdb/zlib_stream.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The loader takes its text in pieces: any cut must give the lines of the whole text, where a
// line too long to be kept still comes out too long.
void CheckPiecewiseSplit(std::string_view text, const std::vector<std::string_view>& lines,
                         size_t cut) {
  std::vector<std::string> pieces_lines;
  LineSplitter splitter(kLongestLine);
  auto collect = [&pieces_lines](std::string_view line) { pieces_lines.emplace_back(line); };
  splitter.Feed(text.substr(0, cut), collect);
  splitter.Feed(text.substr(cut), collect);
  splitter.Finish(collect);
  Require(pieces_lines.size() == lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& piecewise = pieces_lines[i];
    Require(lines[i].size() > kLongestLine
                ? piecewise.size() > kLongestLine && lines[i].starts_with(piecewise)
                : piecewise == lines[i]);
  }
}

void RequireSameBucket(const TMwdbBucket* streamed, const TMwdbBucket* whole) {
  Require((streamed == nullptr) == (whole == nullptr));
  if (whole == nullptr) return;
  Require(streamed->Count() == whole->Count());
  for (int32_t i = 0; i < whole->Count(); ++i) {
    const TMwdbEntry& a = streamed->EntryAt(i);
    const TMwdbEntry& b = whole->EntryAt(i);
    Require(a.Name() == b.Name() && a.Size() == b.Size() && a.Prefix() == b.Prefix() &&
            a.HeadHash() == b.HeadHash() && a.TailHash() == b.TailHash() &&
            a.Sha1() == b.Sha1() && a.Extra() == b.Extra());
  }
}

// The bucket of every record line of a database text, in both indexes.
void RequireSameBuckets(const TMwdbIndex& a, const TMwdbIndex& b,
                        const std::vector<std::string_view>& lines) {
  for (size_t i = 2; i < lines.size(); ++i) {
    const RecordLine record(lines[i]);
    if (!record.Complete()) continue;
    const int64_t size = record.Size().value_or(0);
    const auto prefix = static_cast<uint32_t>(record.Prefix().value_or(0));
    const uint64_t head = record.HeadHash().value_or(0);
    const uint64_t tail = record.TailHash().value_or(0);
    RequireSameBucket(a.FindBucket(prefix, size, head, tail),
                      b.FindBucket(prefix, size, head, tail));
  }
}

// An image held in memory, read and never mapped.
class StringSource : public ImageSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  bool Read(void* buffer, size_t length) override {
    if (length > bytes_.size()) return false;
    std::memcpy(buffer, bytes_.data(), length);
    bytes_.remove_prefix(length);
    return true;
  }
  PageBlock Map(size_t, size_t, size_t) override { return {}; }

 private:
  std::string_view bytes_;
};

// Where an image of one block holds its entries, and where each entry keeps its key.
constexpr size_t kImageEntries = 4096 + 64;
constexpr size_t kEntryBytes = 48;

void CheckImageOf(const TMwdbDB& database, const std::vector<std::string_view>& lines) {
  std::string image;
  Require(database.WriteImage([&image](std::string_view piece) {
    image.append(piece);
    return true;
  }));
  StringSource source(image);
  TMwdbIndex read;
  Require(read.ReadImage(source, image.size()) && read.Count() == database.Count());
  RequireSameBuckets(read, database, lines);
}

void CheckBytesAsImage(std::string_view bytes) {
  StringSource source(bytes);
  TMwdbIndex index;
  if (!index.ReadImage(source, bytes.size())) {
    Require(index.Count() == 0);
    return;
  }
  index.BuildLooseIndex();
  for (size_t at = kImageEntries; at + kEntryBytes <= bytes.size() &&
                                  at < kImageEntries + kEntryBytes * size_t(index.Count());
       at += kEntryBytes) {
    int64_t size;
    uint64_t head;
    uint64_t tail;
    uint32_t prefix;
    std::memcpy(&size, bytes.data() + at, sizeof size);
    std::memcpy(&head, bytes.data() + at + 8, sizeof head);
    std::memcpy(&tail, bytes.data() + at + 16, sizeof tail);
    std::memcpy(&prefix, bytes.data() + at + 24, sizeof prefix);
    const TMwdbBucket* bucket = index.FindBucket(prefix, size, head, tail);
    for (int32_t i = 0; bucket != nullptr && i < bucket->Count(); ++i) {
      const TMwdbEntry& entry = bucket->EntryAt(i);
      Require(entry.Name().size() + entry.Sha1().size() + entry.Extra().size() <= bytes.size());
    }
  }
}

void CheckDatabaseText(std::string_view text, size_t cut) {
  const std::vector<std::string_view> lines = SplitLines(text);
  CheckPiecewiseSplit(text, lines, cut);

  TMwdbDB records;
  for (size_t i = 2; i < lines.size(); ++i) {
    const int32_t before = records.Count();
    records.ParseRecordLine(lines[i]);
    Require(records.Count() - before == (DiagnoseRecordLine(lines[i]).dropped ? 0 : 1));
  }

  TMwdbDB database;
  const bool loaded = database.LoadFromText(text);
  Require(loaded == (CheckMagicLine(text) && lines.size() >= 2));
  Require(database.Count() == (loaded ? records.Count() : 0));
  if (!loaded) return;
  Require(database.CreationDate() ==
          (lines[1].size() > kLongestLine ? std::string_view() : TrimControl(lines[1])));

  database.BuildLooseIndex();
  if (const TMwdbBucket* bucket = database.FindBucket(0, 0, 0, 0)) {
    Require(bucket->Count() > 0 && bucket->FindBySha1(bucket->EntryAt(0).Sha1()) != nullptr);
  }
  for (const TMwdbEntry* entry : database.FindLoose(0, 0)) Require(entry->Size() == 0);
  CheckImageOf(database, lines);
}

// One file in memory, rewritten for every input, under a path that any open reaches.
const std::string& InputFile(std::string_view bytes) {
  static const int descriptor = [] {
    const int created = memfd_create("loader_fuzz_input", MFD_CLOEXEC);
    Require(created >= 0 && fchmod(created, 0600) == 0);
    return created;
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  Require(ftruncate(descriptor, 0) == 0);
  Require(pwrite(descriptor, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return path;
}


// text is what the whole-buffer path inflated from file_bytes, none when it failed.
void CheckStreamedLoad(std::string_view file_bytes, const std::optional<std::string>& text) {
  TMwdbDB whole;
  const bool whole_loaded = text && whole.LoadFromText(*text);
  TMwdbDB streamed;
  const bool loaded = streamed.LoadFromFile(InputFile(file_bytes));
  Require(loaded == whole_loaded);
  Require(streamed.CreationDate() == whole.CreationDate());
  if (!loaded) return;
  Require(streamed.Count() == whole.Count());
  RequireSameBuckets(streamed, whole, SplitLines(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t cut = size == 0 ? 0 : data[0] * size / 256;

  const std::string unscrambled = Descramble(bytes, DatabaseKey());
  Require(Descramble(unscrambled, DatabaseKey()) == bytes);
  const std::optional<std::string> text = Inflate(unscrambled);
  if (text) CheckDatabaseText(*text, text->empty() ? 0 : cut % (text->size() + 1));
  CheckStreamedLoad(bytes, text);
  CheckDatabaseText(bytes, cut);
  CheckBytesAsImage(bytes);
  return 0;
}
