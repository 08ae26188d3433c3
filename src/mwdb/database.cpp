#include "mwdb/database.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_key.h"
#include "mwdb/database_image.h"
#include "mwdb/database_reader.h"
#include "mwdb/format.h"
#include "mwdb/record_parser.h"
#include "mwdb/text_lines.h"

namespace {

// Takes a database text in pieces: decides the magic line before any record is read, then keeps
// the date line and gathers the record lines into jobs for the record parser.
class DatabaseTextLoader {
 public:
  DatabaseTextLoader(TMwdbDB& database, std::string& creation_date,
                     const MwdbLoadOptions& options)
      : creation_date_(creation_date),
        job_bytes_(options.job_bytes),
        parser_(database, options.parse_threads) {}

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
    if (line_count_ >= 2 && piece.find('\r') == std::string_view::npos) {
      FeedRecordLines(piece);
    } else {
      SplitPiece(piece);
    }
    return true;
  }

  bool Finish() {
    if (!magic_decided_) {
      if (!magic_.Matched()) return false;
      TakeFirstLine();
    }
    lines_.Finish([this](std::string_view line) { TakeLine(line); });
    if (!job_.empty()) parser_.Submit(std::move(job_));
    parser_.Finish();
    return line_count_ >= 2;
  }

 private:
  void TakeFirstLine() {
    SplitPiece(first_line_);
    std::string().swap(first_line_);
  }

  void SplitPiece(std::string_view text) {
    lines_.Feed(text, [this](std::string_view line) { TakeLine(line); });
  }

  // Past the date line, a piece without CR holds record lines already ended by LF alone, so the
  // whole lines between its first and last LF go to the jobs as they are, without being split
  // here: the parser drops an overlong line whole as it would drop the splitter's cut of it.
  // The splitter still takes the line the piece completes and the one it starts.
  void FeedRecordLines(std::string_view piece) {
    const size_t first = piece.find('\n');
    if (first == std::string_view::npos) return SplitPiece(piece);
    SplitPiece(piece.substr(0, first + 1));
    const size_t last = piece.rfind('\n');
    std::string_view lines = piece.substr(first + 1, last - first);
    while (!lines.empty()) {
      StartJob();
      // Fill the job to its size, then up to the end of the line that crosses it.
      const size_t room = job_bytes_ > job_.size() ? job_bytes_ - job_.size() : 0;
      const size_t cut = room >= lines.size() ? lines.size() - 1 : lines.find('\n', room);
      job_.append(lines.substr(0, cut + 1));
      lines.remove_prefix(cut + 1);
      if (job_.size() >= job_bytes_) parser_.Submit(std::exchange(job_, std::string()));
    }
    SplitPiece(piece.substr(last + 1));
  }

  void StartJob() {
    if (job_.capacity() >= job_bytes_) return;
    job_ = parser_.TakeBuffer();
    job_.reserve(job_bytes_ + kLongestLine + 2);
  }

  // A line's view lives only during the call, so the record lines are copied into the job; the
  // splitter has taken their line ends, which the job marks with LF alone.
  void TakeLine(std::string_view line) {
    ++line_count_;
    if (line_count_ == 2) {
      // A date line too long to be one is dropped like any such line: the date is unknown.
      if (line.size() <= kLongestLine) creation_date_ = TrimControl(line);
    } else if (line_count_ > 2) {
      StartJob();
      job_.append(line).push_back('\n');
      if (job_.size() >= job_bytes_) parser_.Submit(std::exchange(job_, std::string()));
    }
  }

  std::string& creation_date_;
  size_t job_bytes_;
  RecordParser parser_;
  MagicLineMatcher magic_;
  bool magic_decided_ = false;
  std::string first_line_;  // text before the first LF, held until the magic line is decided
  LineSplitter lines_{kLongestLine};
  size_t line_count_ = 0;
  std::string job_;
};

}  // namespace

unsigned DefaultParseThreads() { return std::max(std::thread::hardware_concurrency(), 1u); }

void TMwdbDB::ParseRecordLine(std::string_view line) { ParseRecordLines({&line, 1}); }

void TMwdbDB::ParseRecordLines(std::span<const std::string_view> lines) {
  EntryBatch batch;
  for (const std::string_view line : lines) AddRecord(line, batch);
  Append(batch);
}

bool TMwdbDB::LoadFromFile(const std::string& path) {
  creation_date_.clear();
  ReadOnlyFile file;
  FileStatus status;
  if (!OpenDatabaseFile(path, file, status, refusal_)) return false;
  // The key is taken before the file is read: a change made while it is read then gives the
  // file a key that no longer fits the compiled index written after.
  FileKey key;
  const bool keyed = options_.image_from_entries > 0 && Count() == 0 &&
                     TakeFileKey(path, EntryType::Unresolved, key) &&
                     FileIdentity{key.device, key.inode} == status.identity &&
                     key.size == status.size;
  const std::string image_path = DatabaseImagePath(path);
  if (keyed && LoadDatabaseImage(image_path, key, *this, creation_date_)) return true;
  bool loaded = false;
  {
    DatabaseTextLoader loader(*this, creation_date_, options_);
    loaded = StreamOpenDatabase(file,
                                [&loader](std::string_view piece) { return loader.Feed(piece); }) &&
             loader.Finish();
  }
  Seal(std::max(options_.parse_threads, 1u));
  if (!loaded) {
    creation_date_.clear();
  } else if (keyed && Count() >= options_.image_from_entries) {
    // Best effort: a directory the run may not write to only costs later runs the parsing.
    SaveDatabaseImage(image_path, key, *this, creation_date_);
  }
  return loaded;
}

bool TMwdbDB::LoadFromText(std::string_view text) {
  creation_date_.clear();
  refusal_.clear();
  bool loaded = false;
  {
    DatabaseTextLoader loader(*this, creation_date_, options_);
    loaded = loader.Feed(text) && loader.Finish();
  }
  Seal(std::max(options_.parse_threads, 1u));
  if (!loaded) creation_date_.clear();
  return loaded;
}
