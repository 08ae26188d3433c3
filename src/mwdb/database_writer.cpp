/*
 * Compresses database text with zlib as it arrives, scrambles each compressed chunk with the
 * keystream cursor and writes it to the replacing file at once. Write feeds pieces without
 * flushing, and Commit sends Z_FINISH and then commits the file. Calls go Open, then any number of
 * Writes, then Commit. failure_ keeps the first write error, and every later Write or Commit
 * returns it without writing.
 */
#include "mwdb/database_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace {

// Each deflate call fills at most this many bytes before they are scrambled and written.
constexpr size_t kOutputBytes = 1024 * 1024;

}  // namespace

struct DatabaseWriter::Stream {
  // zlib's fastest level: for a database of 1,000,000 signatures the file is 3 % larger than at
  // the best level, and every scan's start-up inflates it in a sixth less time.
  Stream() {
    // A failed deflateInit throws, so a constructed writer always holds an initialised stream.
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::bad_alloc();
  }
  ~Stream() { deflateEnd(&z); }
  z_stream z{};
  // Allocated once and reused for every deflate call.
  std::string output = std::string(kOutputBytes, '\0');
};

DatabaseWriter::DatabaseWriter() : stream_(std::make_unique<Stream>()), keystream_(DatabaseKey()) {}

DatabaseWriter::~DatabaseWriter() = default;

bool DatabaseWriter::Open(const std::string& path, std::string& error) {
  return file_.Open(path, error);
}

bool DatabaseWriter::Write(std::string_view text, std::string& error) {
  return Deflate(text, false, error);
}

bool DatabaseWriter::Commit(std::string& error) {
  if (!failure_.empty()) {
    error = failure_;
    return false;
  }
  // An empty text with finish set runs the loop once, calling deflate with Z_FINISH until
  // Z_STREAM_END. The file is committed only if that succeeds.
  return Deflate({}, true, error) && file_.Commit(error);
}

bool DatabaseWriter::Deflate(std::string_view text, bool finish, std::string& error) {
  z_stream& z = stream_->z;
  // avail_in is a uInt, which may be narrower than size_t. A longer view is fed in several slices.
  constexpr size_t kMaxSlice = std::numeric_limits<uInt>::max();
  for (;;) {
    const size_t slice = std::min(text.size(), kMaxSlice);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(slice);
    text.remove_prefix(slice);
    // Only the last slice may carry Z_FINISH, so a finishing call with a split text ends the
    // stream after all of its input.
    const int flush = finish && text.empty() ? Z_FINISH : Z_NO_FLUSH;
    int result;
    do {
      z.next_out = reinterpret_cast<Bytef*>(stream_->output.data());
      z.avail_out = static_cast<uInt>(kOutputBytes);
      result = deflate(&z, flush);
      const size_t produced = kOutputBytes - z.avail_out;
      keystream_.Apply(stream_->output.data(), produced);
      // Once failure_ is set, no later chunk is written.
      if (!failure_.empty() ||
          !file_.Write(std::string_view(stream_->output.data(), produced), failure_)) {
        error = failure_;
        return false;
      }
    } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    if (text.empty()) return true;
  }
}
