#include "mwdb/database.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "mwdb/database_reader.h"
#include "mwdb/format.h"
#include "mwdb/record_line.h"
#include "mwdb/text_lines.h"

namespace {

// Takes a database text in pieces: decides the magic line before any record is read, then hands
// the date line and the record lines on as they complete.
class DatabaseTextLoader {
 public:
  DatabaseTextLoader(TMwdbDB& database, std::string& creation_date)
      : database_(database), creation_date_(creation_date) {}

  // false as soon as the text can no longer be a database.
  bool Feed(std::string_view piece) {
    if (!magic_decided_) {
      const size_t line_feed = piece.find('\n');
      magic_.Feed(piece.substr(0, line_feed));
      if (magic_.Failed()) return false;
      if (line_feed == std::string_view::npos) {
        first_line_.append(piece);
        return true;
      }
      magic_decided_ = true;
      if (!magic_.Matched()) return false;
      TakeFirstLine();
    }
    FeedLines(piece);
    return true;
  }

  bool Finish() {
    if (!magic_decided_) {
      if (!magic_.Matched()) return false;
      TakeFirstLine();
    }
    lines_.Finish([this](std::string_view line) { TakeLine(line); });
    return line_count_ >= 2;
  }

 private:
  void TakeFirstLine() {
    FeedLines(first_line_);
    std::string().swap(first_line_);
  }

  // Record lines that lie in piece wait in a batch, which the database indexes faster than
  // single lines; a line put together across pieces goes in at once, as its text is only lent.
  void FeedLines(std::string_view piece) {
    piece_ = piece;
    lines_.Feed(piece, [this](std::string_view line) { TakeLine(line); });
    FlushRecords();
    piece_ = {};
  }

  void TakeLine(std::string_view line) {
    ++line_count_;
    if (line_count_ == 2) {
      // A date line too long to be one is dropped like any such line: the date is unknown.
      if (line.size() <= kLongestLine) creation_date_ = TrimControl(line);
    } else if (line_count_ > 2) {
      const bool in_piece = line.data() >= piece_.data() && line.data() < piece_.data() + piece_.size();
      if (!in_piece) {
        FlushRecords();
        database_.ParseRecordLine(line);
      } else {
        records_.push_back(line);
        if (records_.size() == kRecordBatch) FlushRecords();
      }
    }
  }

  void FlushRecords() {
    database_.ParseRecordLines(records_);
    records_.clear();
  }

  static constexpr size_t kRecordBatch = 16;

  TMwdbDB& database_;
  std::string& creation_date_;
  MagicLineMatcher magic_;
  bool magic_decided_ = false;
  std::string first_line_;  // text before the first LF, held until the magic line is decided
  LineSplitter lines_{kLongestLine};
  size_t line_count_ = 0;
  std::string_view piece_;  // the text that lines_ is splitting now
  std::vector<std::string_view> records_;
};

}  // namespace

void TMwdbDB::ParseRecordLine(std::string_view line) { ParseRecordLines({&line, 1}); }

void TMwdbDB::ParseRecordLines(std::span<const std::string_view> lines) {
  struct Fields {
    int64_t size;
    uint32_t prefix;
    uint64_t head_hash;
    uint64_t tail_hash;
  };
  // Every line is read before any is added, so that the index memory the additions need is
  // already on its way to the cache when they run.
  constexpr size_t kBatch = 16;
  std::optional<RecordLine> records[kBatch];
  Fields fields[kBatch];
  while (!lines.empty()) {
    const size_t count = std::min(lines.size(), kBatch);
    for (size_t i = 0; i < count; ++i) {
      const RecordLine& record = records[i].emplace(lines[i]);
      if (!record.Complete()) continue;
      fields[i] = {record.Size().value_or(0), static_cast<uint32_t>(record.Prefix().value_or(0)),
                   record.HeadHash().value_or(0), record.TailHash().value_or(0)};
      PrefetchBucket(fields[i].prefix, fields[i].size, fields[i].head_hash, fields[i].tail_hash);
    }
    for (size_t i = 0; i < count; ++i) {
      const RecordLine& record = *records[i];
      if (!record.Complete()) continue;
      Add(record.Name(), fields[i].size, fields[i].prefix, fields[i].head_hash, fields[i].tail_hash,
          record.Sha1(), record.Extra());
    }
    lines = lines.subspan(count);
  }
}

bool TMwdbDB::LoadFromFile(const std::string& path) {
  creation_date_.clear();
  DatabaseTextLoader loader(*this, creation_date_);
  const bool loaded =
      StreamDatabaseText(
          path, [&loader](std::string_view piece) { return loader.Feed(piece); }, refusal_) &&
      loader.Finish();
  if (!loaded) creation_date_.clear();
  return loaded;
}

bool TMwdbDB::LoadFromText(std::string_view text) {
  creation_date_.clear();
  refusal_.clear();
  DatabaseTextLoader loader(*this, creation_date_);
  const bool loaded = loader.Feed(text) && loader.Finish();
  if (!loaded) creation_date_.clear();
  return loaded;
}
