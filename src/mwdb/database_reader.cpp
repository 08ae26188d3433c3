#include "mwdb/database_reader.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/file_io.h"
#include "mwdb/keystream.h"
#include "mwdb/zlib_stream.h"

namespace {

constexpr size_t kChunkBytes = 256 * 1024;

struct Chunk {
  std::unique_ptr<char[]> bytes;
  size_t length = 0;
};

// Inflating is the one step of the load that cannot be split, so it runs on a thread of its own
// and does nothing else: the calling thread reads and unscrambles the file ahead of it and takes
// the text it makes in chunks. A fixed set of chunks circulates between the two, so memory stays
// small and no page is faulted twice.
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
    Inflater inflater;
    Chunk text;  // none while its bytes are null
    for (;;) {
      std::optional<Chunk> input = Take(input_);
      if (!input) return InflateState::Failed;
      inflater.SetInput(std::string_view(input->bytes.get(), input->length));
      // Output may still be pending when the input is used up but the text chunk is full.
      bool full = false;
      do {
        if (!text.bytes) {
          std::optional<Chunk> free_text = Take(free_text_);
          if (!free_text) return InflateState::Failed;
          text = std::move(*free_text);
        }
        const InflateState state = inflater.Inflate(
            text.bytes.get() + text.length, kChunkBytes - text.length, text.length);
        if (state == InflateState::Failed) return state;
        full = text.length == kChunkBytes;
        if (full || state == InflateState::End) Put(text_, std::exchange(text, Chunk{}));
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

bool OpenDatabaseFile(const std::string& path, ReadOnlyFile& file, FileStatus& status,
                      std::string& refusal) {
  refusal.clear();
  if (!file.Open(path) || !file.Status(status) || !status.regular) return false;
  // Checked on the file that is read, so that nothing swapped in under the path escapes it.
  refusal = RootTrustProblem(status);
  return refusal.empty();
}

bool StreamDatabaseText(const std::string& path,
                        const std::function<bool(std::string_view)>& on_text,
                        std::string& refusal) {
  ReadOnlyFile file;
  FileStatus status;
  return OpenDatabaseFile(path, file, status, refusal) && StreamOpenDatabase(file, on_text);
}

bool StreamOpenDatabase(ReadOnlyFile& file,
                        const std::function<bool(std::string_view)>& on_text) {
  file.ReadAsOwnData();

  InflateThread inflater;
  KeystreamCursor keystream(DatabaseKey());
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
      keystream.Apply(input->bytes.get(), input->length);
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

bool ReadDatabaseText(const std::string& path, std::string& text, std::string& refusal) {
  text.clear();
  const auto append = [&text](std::string_view piece) {
    text.append(piece);
    return true;
  };
  const bool read = StreamDatabaseText(path, append, refusal);
  if (!read) text.clear();
  return read;
}
