#pragma once

// A zip nested in another archive streams out of it and is read through its local headers; its
// central directory comes last. What the directory lists is checked against what that reading
// found once the zip has passed, from its last bytes and the offsets of the members found.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/archive_members.h"

/// The last bytes of a zip as they stream past (a ring of a fixed size, grown as they come) and
/// where its members were found; read as an ArchiveInput of the zip's bytes so far, of which
/// only those from KeptFrom() on can be read. Holds at most the size it was made with.
class ZipTail final : public ArchiveInput {
 public:
  /// kept: the bytes kept; at least kZipTailLeastBytes are.
  explicit ZipTail(int64_t kept);

  /// The next bytes of the zip.
  void Add(const unsigned char* data, size_t length);

  /// A member was found by a reader that looked for its local header from position on: the
  /// first local header there is where it starts. Nothing is recorded when no header is kept.
  void Found(int64_t position);

  /// Where each member found starts, in the order found (which is the order of the bytes).
  std::span<const int64_t> Starts() const { return starts_; }

  /// The first byte that is still kept.
  int64_t KeptFrom() const { return total_ - static_cast<int64_t>(bytes_.size()); }

  int64_t Size() const override { return total_; }
  int64_t ReadAt(int64_t offset, void* buffer, size_t length) const override;

 private:
  unsigned char At(int64_t offset) const { return bytes_[static_cast<size_t>(offset % kept_)]; }

  int64_t kept_;
  std::vector<unsigned char> bytes_;  // the byte at offset p is at p % kept_
  int64_t total_ = 0;
  std::vector<int64_t> starts_;
};

/// The least a ZipTail keeps: a local header whole (up to 128 KiB with its name and extra
/// field) and what the archive library has read beyond it.
constexpr int64_t kZipTailLeastBytes = int64_t{512} << 10;
