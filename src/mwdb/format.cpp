#include "mwdb/format.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <new>

#include "mwdb/db_key.h"
#include "mwdb/file_io.h"
#include "mwdb/files.h"
#include "mwdb/sha1.h"
#include "mwdb/text_stream.h"

namespace {

constexpr size_t kChunkBytes = 256 * 1024;

// Walks the keystream of one key from its start, so that a file can be unscrambled in pieces.
class KeystreamCursor {
 public:
  explicit KeystreamCursor(std::string_view key) : block_input_(key) {
    block_input_.push_back(DatabaseKeySeparator());
    prefix_length_ = block_input_.size();
  }

  void Apply(char* data, size_t length) {
    while (length > 0) {
      if (used_ == block_.size()) NextBlock();
      const size_t span = std::min(length, block_.size() - used_);
      for (size_t i = 0; i < span; ++i) data[i] = static_cast<char>(data[i] ^ block_[used_ + i]);
      data += span;
      length -= span;
      used_ += span;
    }
  }

 private:
  void NextBlock() {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, block_number_++).ptr;
    block_input_.resize(prefix_length_);
    block_input_.append(digits, end);
    hasher_.Update(block_input_.data(), block_input_.size());
    block_ = hasher_.Finish();
    used_ = 0;
  }

  Sha1Hasher hasher_;
  std::string block_input_;
  size_t prefix_length_ = 0;
  uint64_t block_number_ = 0;
  Sha1Digest block_{};
  size_t used_ = block_.size();
};

enum class InflateState { NeedMore, End, Failed };

// One zlib stream inflated piece by piece; the text goes to a callback in output-buffer pieces.
class Inflater {
 public:
  Inflater() : output_(std::make_unique_for_overwrite<unsigned char[]>(kChunkBytes)) {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  template <class OnText>
  InflateState Feed(std::string_view input, OnText&& on_text) {
    constexpr size_t kMaxSlice = std::numeric_limits<uInt>::max();
    while (!input.empty()) {
      const size_t slice = std::min(input.size(), kMaxSlice);
      const InflateState state = FeedSlice(input.substr(0, slice), on_text);
      if (state != InflateState::NeedMore) return state;
      input.remove_prefix(slice);
    }
    return InflateState::NeedMore;
  }

 private:
  template <class OnText>
  InflateState FeedSlice(std::string_view input, OnText&& on_text) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    do {
      stream_.next_out = output_.get();
      stream_.avail_out = kChunkBytes;
      const int result = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = kChunkBytes - stream_.avail_out;
      if (produced > 0 &&
          !on_text(std::string_view(reinterpret_cast<const char*>(output_.get()), produced))) {
        return InflateState::Failed;
      }
      if (result == Z_STREAM_END) return InflateState::End;
      // Z_BUF_ERROR only says that no progress was possible without more input.
      if (result != Z_OK && result != Z_BUF_ERROR) return InflateState::Failed;
    } while (stream_.avail_in > 0 || stream_.avail_out == 0);
    return InflateState::NeedMore;
  }

  z_stream stream_{};
  std::unique_ptr<unsigned char[]> output_;
};

}  // namespace

std::string_view DatabaseKey() { return kConfiguredDbKey; }

char DatabaseKeySeparator() { return kConfiguredDbKeySeparator; }

std::string Keystream(std::string_view key, size_t length) {
  std::string stream(length, '\0');
  KeystreamCursor(key).Apply(stream.data(), stream.size());
  return stream;
}

std::string Descramble(std::string_view bytes, std::string_view key) {
  std::string result(bytes);
  KeystreamCursor(key).Apply(result.data(), result.size());
  return result;
}

std::optional<std::string> Inflate(std::string_view compressed) {
  std::string text;
  Inflater inflater;
  const InflateState state = inflater.Feed(compressed, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  if (state != InflateState::End) return std::nullopt;
  return text;
}

std::string Deflate(std::string_view text) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string compressed(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::bad_alloc();
  }
  compressed.resize(length);
  return compressed;
}

bool StreamDatabaseText(const std::string& path,
                        const std::function<bool(std::string_view)>& on_text) {
  ReadOnlyFile file;
  FileStatus status;
  if (!file.Open(path) || !file.Status(status) || !status.regular) return false;
  file.AdviseSequential();

  KeystreamCursor keystream(DatabaseKey());
  Inflater inflater;
  auto input = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  for (int64_t offset = 0;;) {
    const int64_t count = file.ReadAt(offset, input.get(), kChunkBytes);
    // Also the end of the file before the end of the stream (an empty file included).
    if (count <= 0) return false;
    keystream.Apply(input.get(), static_cast<size_t>(count));
    const InflateState state =
        inflater.Feed(std::string_view(input.get(), static_cast<size_t>(count)), on_text);
    if (state != InflateState::NeedMore) return state == InflateState::End;
    offset += count;
  }
}

bool ReadDatabaseText(const std::string& path, std::string& text) {
  text.clear();
  const bool read = StreamDatabaseText(path, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  if (!read) text.clear();
  return read;
}

bool WriteDatabaseFile(const std::string& path, std::string_view text, std::string& error) {
  return WriteFileReplacing(path, Descramble(Deflate(text), DatabaseKey()), error);
}

LineCut CutLine(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  LineCut cut{text.substr(start, end - start), end, end < text.size()};
  if (cut.ended) {
    cut.next = end + 1;
    if (text[end] == '\r' && cut.next < text.size() && text[cut.next] == '\n') ++cut.next;
  }
  return cut;
}

void MagicLineMatcher::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (failed_) return;
    const bool control = static_cast<unsigned char>(c) <= 32;
    if (matched_ == 0 && control) continue;
    if (matched_ == kMagicLine.size()) {
      failed_ = !control;
    } else if (c == kMagicLine[matched_]) {
      ++matched_;
    } else {
      failed_ = true;
    }
  }
}

bool CheckMagicLine(std::string_view text) {
  MagicLineMatcher matcher;
  matcher.Feed(text.substr(0, text.find('\n')));
  return matcher.Matched();
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const LineCut cut = CutLine(text, start);
    lines.push_back(cut.line);
    start = cut.next;
  }
  return lines;
}

std::string_view TrimControl(std::string_view text) {
  const auto is_control = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && is_control(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_control(text.back())) text.remove_suffix(1);
  return text;
}
