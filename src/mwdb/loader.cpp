#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mwdb/format.h"
#include "mwdb/index.h"
#include "mwdb/text_stream.h"

namespace {

constexpr size_t kMinimumFields = 6;
constexpr size_t kKeptFields = 7;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Hex digits of either case to their values, anything else to -1.
constexpr auto kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int digit = 0; digit < 16; ++digit) {
    values[static_cast<unsigned char>("0123456789abcdef"[digit])] = static_cast<int8_t>(digit);
    values[static_cast<unsigned char>("0123456789ABCDEF"[digit])] = static_cast<int8_t>(digit);
  }
  return values;
}();

// Signed decimal: leading blanks and one sign allowed, nothing after the digits, within 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Unsigned hexadecimal without sign, prefix or blanks, either case, within 64 bits.
std::optional<uint64_t> ParseHex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const int digit = kHexValues[static_cast<unsigned char>(c)];
    if (digit < 0 || value >> 60 != 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

// One record line split into its fields and read as ParseRecordLine and Diagnose both see it.
class RecordLine {
 public:
  explicit RecordLine(std::string_view line) : blank_(TrimControl(line).empty()) {
    if (!blank_) Split(line);
  }

  bool Blank() const { return blank_; }
  size_t FieldCount() const { return field_count_; }
  bool Complete() const { return !blank_ && field_count_ >= kMinimumFields; }
  std::string_view Name() const { return fields_[0]; }
  std::optional<int64_t> Size() const { return ParseDecimal(fields_[1]); }
  std::optional<uint64_t> Prefix() const { return ParseHex(fields_[2]); }
  std::optional<uint64_t> HeadHash() const { return ParseHex(fields_[3]); }
  std::optional<uint64_t> TailHash() const { return ParseHex(fields_[4]); }
  std::string_view Sha1() const { return fields_[5]; }
  // Empty when the line has only six fields.
  std::string_view Extra() const { return fields_[6]; }

 private:
  // Only "|" separates; a field that begins with a double quote runs to the next single double
  // quote, "" standing for one, and may hold "|". Text between that quote and the next "|"
  // still belongs to the field.
  void Split(std::string_view line) {
    size_t position = 0;
    for (;;) {
      std::string_view field;
      size_t end;
      if (position < line.size() && line[position] == '"') {
        end = Unquote(line, position, field);
      } else {
        end = std::min(line.find('|', position), line.size());
        field = line.substr(position, end - position);
      }
      if (field_count_ < kKeptFields) fields_[field_count_] = field;
      ++field_count_;
      if (end == line.size()) return;
      position = end + 1;
    }
  }

  // Decodes the quoted field at position into decoded_; returns where the field ends.
  size_t Unquote(std::string_view line, size_t position, std::string_view& field) {
    // Decoded text never outgrows the line, so the views into decoded_ stay valid.
    if (decoded_.capacity() < line.size()) decoded_.reserve(line.size());
    const size_t start = decoded_.size();
    size_t i = position + 1;
    while (i < line.size()) {
      if (line[i] == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          decoded_.push_back('"');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      decoded_.push_back(line[i++]);
    }
    const size_t end = std::min(line.find('|', i), line.size());
    decoded_.append(line.substr(i, end - i));
    field = std::string_view(decoded_).substr(start);
    return end;
  }

  bool blank_;
  size_t field_count_ = 0;
  std::string_view fields_[kKeptFields];
  std::string decoded_;
};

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
      creation_date_ = TrimControl(line);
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
  LineSplitter lines_;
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

RecordDiagnosis TMwdbDB::Diagnose(std::string_view line) {
  const RecordLine record(line);
  RecordDiagnosis diagnosis;
  if (!record.Complete()) {
    diagnosis.dropped = true;
    if (!record.Blank()) {
      diagnosis.reason = std::to_string(record.FieldCount()) + " field(s), at least " +
                         std::to_string(kMinimumFields) + " needed";
    }
    return diagnosis;
  }
  if (!record.Size()) diagnosis.zero_fields.push_back("Size");
  if (!record.Prefix()) diagnosis.zero_fields.push_back("Prefix");
  if (!record.HeadHash()) diagnosis.zero_fields.push_back("HeadHash");
  if (!record.TailHash()) diagnosis.zero_fields.push_back("TailHash");
  return diagnosis;
}

bool TMwdbDB::LoadFromFile(const std::string& path) {
  creation_date_.clear();
  DatabaseTextLoader loader(*this, creation_date_);
  const bool loaded =
      StreamDatabaseText(path, [&loader](std::string_view piece) { return loader.Feed(piece); }) &&
      loader.Finish();
  if (!loaded) creation_date_.clear();
  return loaded;
}

bool TMwdbDB::LoadFromText(std::string_view text) {
  creation_date_.clear();
  DatabaseTextLoader loader(*this, creation_date_);
  const bool loaded = loader.Feed(text) && loader.Finish();
  if (!loaded) creation_date_.clear();
  return loaded;
}
