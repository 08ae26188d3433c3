#include "mwdb/format.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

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
    block_input_.resize(prefix_length_ + kMaxDigits);
  }

  void Apply(char* data, size_t length) {
    while (length > 0) {
      if (used_ == block_.size()) NextBlock();
      if (used_ == 0 && length >= block_.size()) {
        // A whole block at a time: a loop of fixed length that the compiler vectorises.
        for (size_t i = 0; i < block_.size(); ++i) data[i] = static_cast<char>(data[i] ^ block_[i]);
        used_ = block_.size();
        data += block_.size();
        length -= block_.size();
        continue;
      }
      const size_t span = std::min(length, block_.size() - used_);
      for (size_t i = 0; i < span; ++i) data[i] = static_cast<char>(data[i] ^ block_[used_ + i]);
      data += span;
      length -= span;
      used_ += span;
    }
  }

 private:
  static constexpr size_t kMaxDigits = 20;

  // The block number's digits are written in place behind the key and separator.
  void NextBlock() {
    char* const digits = block_input_.data() + prefix_length_;
    const char* const end = std::to_chars(digits, digits + kMaxDigits, block_number_++).ptr;
    hasher_.Update(block_input_.data(), static_cast<size_t>(end - block_input_.data()));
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

// One zlib stream inflated piece by piece into buffers the caller hands in.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// The next compressed bytes; at most what zlib counts in one call.
  void SetInput(std::string_view input) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
  }
  bool InputUsed() const { return stream_.avail_in == 0; }

  /// Inflates into out until it is full, the input is used up or the stream ends; adds the
  /// count of bytes written to produced.
  InflateState Inflate(char* out, size_t capacity, size_t& produced) {
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(capacity);
    const int result = inflate(&stream_, Z_NO_FLUSH);
    produced += capacity - stream_.avail_out;
    if (result == Z_STREAM_END) return InflateState::End;
    // Z_BUF_ERROR only says that no progress was possible without more input or output room.
    return result == Z_OK || result == Z_BUF_ERROR ? InflateState::NeedMore : InflateState::Failed;
  }

 private:
  z_stream stream_{};
};

struct Chunk {
  std::unique_ptr<char[]> bytes;
  size_t length = 0;
};

// Unscrambling and inflating take about as long as parsing and indexing, so they run on a thread
// of their own: the calling thread reads the file ahead of it and takes the text it makes in
// chunks. A fixed set of chunks circulates between the two, so memory stays small and no page
// is faulted twice.
class InflateThread {
 public:
  static constexpr size_t kChunksEach = 4;

  InflateThread() {
    for (size_t i = 0; i < kChunksEach; ++i) {
      free_input_.push_back(NewChunk());
      free_text_.push_back(NewChunk());
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~InflateThread() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  InflateThread(const InflateThread&) = delete;
  InflateThread& operator=(const InflateThread&) = delete;

  /// A free chunk for compressed bytes, or none when all are in use or no input is wanted.
  std::optional<Chunk> TakeInputChunk() {
    std::lock_guard guard(lock_);
    if (free_input_.empty() || finished_) return std::nullopt;
    Chunk chunk = std::move(free_input_.back());
    free_input_.pop_back();
    return chunk;
  }

  void PushInput(Chunk chunk) { Put(input_, std::move(chunk)); }

  /// No more input: a stream not ended by then is cut short.
  void EndInput() {
    {
      std::lock_guard guard(lock_);
      input_ended_ = true;
    }
    changed_.notify_all();
  }

  enum class Event { Text, InputWanted, Finished };

  /// Waits for the next text chunk or, with input_wanted, for a free input chunk.
  Event Wait(bool input_wanted) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] {
      return !text_.empty() || finished_ || (input_wanted && !free_input_.empty());
    });
    if (!text_.empty()) return Event::Text;
    return finished_ ? Event::Finished : Event::InputWanted;
  }

  /// The oldest text chunk; only after Wait answered Text.
  Chunk TakeText() {
    std::lock_guard guard(lock_);
    Chunk chunk = std::move(text_.front());
    text_.pop_front();
    return chunk;
  }

  void ReturnText(Chunk chunk) { Put(free_text_, std::move(chunk)); }

  /// After Finished: whether the stream ended well; rethrows what stopped the thread.
  bool Succeeded() {
    std::lock_guard guard(lock_);
    if (error_) std::rethrow_exception(error_);
    return state_ == InflateState::End;
  }

 private:
  static Chunk NewChunk() { return {std::make_unique_for_overwrite<char[]>(kChunkBytes), 0}; }

  void Put(std::deque<Chunk>& chunks, Chunk chunk) {
    {
      std::lock_guard guard(lock_);
      chunks.push_back(std::move(chunk));
    }
    changed_.notify_all();
  }

  // Waits for a chunk of chunks; none when the load is stopping or no input will come.
  std::optional<Chunk> Take(std::deque<Chunk>& chunks) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] {
      return stopping_ || !chunks.empty() || (&chunks == &input_ && input_ended_);
    });
    if (stopping_ || chunks.empty()) return std::nullopt;
    Chunk chunk = std::move(chunks.front());
    chunks.pop_front();
    return chunk;
  }

  void Run() {
    InflateState state = InflateState::Failed;
    try {
      state = InflateAll();
    } catch (...) {
      std::lock_guard guard(lock_);
      error_ = std::current_exception();
    }
    {
      std::lock_guard guard(lock_);
      state_ = state;
      finished_ = true;
    }
    changed_.notify_all();
  }

  InflateState InflateAll() {
    KeystreamCursor keystream(DatabaseKey());
    Inflater inflater;
    std::optional<Chunk> text;
    for (;;) {
      std::optional<Chunk> input = Take(input_);
      if (!input) return InflateState::Failed;
      keystream.Apply(input->bytes.get(), input->length);
      inflater.SetInput(std::string_view(input->bytes.get(), input->length));
      // Output may still be pending when the input is used up but the text chunk is full.
      bool full = false;
      do {
        if (!text && !(text = Take(free_text_))) return InflateState::Failed;
        const InflateState state = inflater.Inflate(
            text->bytes.get() + text->length, kChunkBytes - text->length, text->length);
        if (state == InflateState::Failed) return state;
        full = text->length == kChunkBytes;
        if (full || state == InflateState::End) {
          Put(text_, std::move(*text));
          text.reset();
        }
        if (state == InflateState::End) return state;
      } while (!inflater.InputUsed() || full);
      input->length = 0;
      Put(free_input_, std::move(*input));
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Chunk> free_input_;
  std::deque<Chunk> input_;
  std::deque<Chunk> free_text_;
  std::deque<Chunk> text_;
  bool input_ended_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  InflateState state_ = InflateState::NeedMore;
  std::exception_ptr error_;
  std::thread thread_;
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
  constexpr size_t kMaxSlice = std::numeric_limits<uInt>::max();
  std::string text;
  Inflater inflater;
  auto output = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  for (;;) {
    const size_t slice = std::min(compressed.size(), kMaxSlice);
    inflater.SetInput(compressed.substr(0, slice));
    compressed.remove_prefix(slice);
    InflateState state;
    size_t produced;
    do {
      produced = 0;
      state = inflater.Inflate(output.get(), kChunkBytes, produced);
      text.append(output.get(), produced);
    } while (state == InflateState::NeedMore && (!inflater.InputUsed() || produced == kChunkBytes));
    if (state == InflateState::End) return text;
    if (state == InflateState::Failed || compressed.empty()) return std::nullopt;
  }
}

// zlib's fastest level: for a database of 1,000,000 signatures the file is 3 % larger than at
// the best level, and every scan's start-up inflates it in a sixth less time.
std::string Deflate(std::string_view text) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string compressed(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_BEST_SPEED) != Z_OK) {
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

  InflateThread inflater;
  bool input_ended = false;
  int64_t offset = 0;
  for (;;) {
    // Input first, so that the inflater never waits while the text is being read.
    while (!input_ended) {
      std::optional<Chunk> input = inflater.TakeInputChunk();
      if (!input) break;
      const int64_t count = file.ReadAt(offset, input->bytes.get(), kChunkBytes);
      // Also the end of the file before the end of the stream (an empty file included).
      if (count <= 0) {
        input_ended = true;
        inflater.EndInput();
        break;
      }
      input->length = static_cast<size_t>(count);
      offset += count;
      inflater.PushInput(std::move(*input));
    }
    const InflateThread::Event event = inflater.Wait(!input_ended);
    if (event == InflateThread::Event::Finished) return inflater.Succeeded();
    if (event == InflateThread::Event::Text) {
      Chunk text = inflater.TakeText();
      const bool wanted = on_text(std::string_view(text.bytes.get(), text.length));
      text.length = 0;
      inflater.ReturnText(std::move(text));
      if (!wanted) return false;
    }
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
  const char* const begin = text.data() + start;
  const size_t rest = text.size() - start;
  const void* const line_feed = std::memchr(begin, '\n', rest);
  size_t length = line_feed ? static_cast<size_t>(static_cast<const char*>(line_feed) - begin) : rest;
  if (const void* const carriage_return = std::memchr(begin, '\r', length)) {
    length = static_cast<size_t>(static_cast<const char*>(carriage_return) - begin);
  }
  const size_t end = start + length;
  LineCut cut{text.substr(start, length), end, end < text.size()};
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
