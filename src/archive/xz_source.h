#pragma once

// An xz stream unpacked in front of the archive library, so that the walk, not the library,
// sets how much memory a stream may ask for.

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/// Unpacks xz data drawn from a source of compressed blocks. Not thread-safe; one per stream.
class XzSource {
 public:
  /// Draws the next compressed block into *block: its length, 0 at the end, -1 on failure.
  using Upstream = int64_t (*)(void* context, const void** block);

  /// memory_limit: what the decoder may allocate (its dictionary among it), in bytes; refusal:
  /// the error text when a stream asks for more.
  XzSource(Upstream upstream, void* context, uint64_t memory_limit, std::string refusal);
  ~XzSource();
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  /// The next unpacked block into *block: its length, 0 at the end, -1 on failure (Error()
  /// tells why).
  int64_t Read(const void** block);
  /// Why the last Read failed.
  const std::string& Error() const { return error_; }
  /// True when the last Read failed because the stream asked for more than the limit.
  bool MemoryRefused() const { return memory_refused_; }
  /// What the decoder holds now, in bytes.
  uint64_t MemoryUsed() const { return lzma_memusage(&stream_); }
  /// Lowers (or raises) what the decoder may allocate from now on; false if it holds more.
  bool SetMemoryLimit(uint64_t limit) { return lzma_memlimit_set(&stream_, limit) == LZMA_OK; }

 private:
  Upstream upstream_;
  void* context_;
  std::string refusal_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> out_;
  bool input_ended_ = false;
  bool ended_ = false;
  bool memory_refused_ = false;
  std::string error_;
};
