/*
 * Unpacks xz data into one fixed 64 KiB buffer and pulls a compressed block from upstream only
 * when liblzma has used up the last one. An error is kept in error_, so every later Read returns
 * -1 again, and ended_ makes every Read after the end return 0.
 */
#include "archive/xz_source.h"

#include <utility>

namespace {

constexpr size_t kOutBytes = 64 * 1024;

}  // namespace

XzSource::XzSource(Upstream upstream, void* context, uint64_t memory_limit, std::string refusal)
    : upstream_(upstream),
      context_(context),
      refusal_(std::move(refusal)),
      out_(std::make_unique_for_overwrite<uint8_t[]>(kOutBytes)) {
  // Concatenated streams, as xz itself unpacks them.
  if (lzma_stream_decoder(&stream_, memory_limit, LZMA_CONCATENATED) != LZMA_OK) {
    error_ = "xz decoder unavailable";
    ended_ = true;
  }
}

XzSource::~XzSource() { lzma_end(&stream_); }

int64_t XzSource::Read(const void** block) {
  if (!error_.empty()) return -1;
  if (ended_) return 0;
  stream_.next_out = out_.get();
  stream_.avail_out = kOutBytes;
  // Loops until lzma_code writes a byte, because a Read that returned 0 would be taken as the end.
  while (stream_.avail_out == kOutBytes) {
    if (stream_.avail_in == 0 && !input_ended_) {
      const void* input = nullptr;
      const int64_t count = upstream_(context_, &input);
      if (count < 0) {
        error_ = "its data could not be read";
        return -1;
      }
      input_ended_ = count == 0;
      stream_.next_in = static_cast<const uint8_t*>(input);
      stream_.avail_in = static_cast<size_t>(count);
    }
    const lzma_ret result = lzma_code(&stream_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
    if (result == LZMA_STREAM_END) {
      ended_ = true;
      break;
    }
    if (result == LZMA_MEMLIMIT_ERROR) {
      error_ = refusal_;
      memory_refused_ = true;
      return -1;
    }
    if (result != LZMA_OK) {
      // LZMA_BUF_ERROR after the source has ended means liblzma still wanted input that never
      // came.
      error_ = input_ended_ && result == LZMA_BUF_ERROR ? "xz data truncated" : "xz data damaged";
      return -1;
    }
  }
  *block = out_.get();
  return static_cast<int64_t>(kOutBytes - stream_.avail_out);
}
