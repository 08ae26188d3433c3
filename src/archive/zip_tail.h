#pragma once

// A zip nested in another archive streams out of it and is read through its local headers; its
// central directory comes last. What the directory lists is checked against what that reading
// found once the zip has passed, from its last bytes and the offsets of the members found.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/archive_members.h"

/// The least a ZipTail keeps while members are found: a local header whole (up to 128 KiB
/// with its name and extra field) and what the archive library has read beyond it.
constexpr int64_t kZipTailLeastBytes = int64_t{512} << 10;

/// The last bytes of a zip as they stream past, and where its members were found; read as an
/// ArchiveInput of the zip's bytes so far, of which only those from KeptFrom() on can be read.
/// While members are found it keeps kZipTailLeastBytes; after them, what follows the last one
/// (the directory), up to the size it was made with, and then the last bytes of that size.
class ZipTail final : public ArchiveInput {
 public:
  explicit ZipTail(int64_t kept_after_members) : kept_after_members_(kept_after_members) {}

  /// The next bytes of the zip.
  void Add(const unsigned char* data, size_t length);

  /// A member was found by a reader that looked for its local header from position on: the
  /// first local header there is where it starts. Nothing is recorded when no header is kept.
  void Found(int64_t position);

  /// The reader of local headers found no more members when it looked from position on: from
  /// there on, the bytes are kept for the directory.
  void MembersEnd(int64_t position);

  /// Where each member found starts, in the order found (which is the order of the bytes).
  std::span<const int64_t> Starts() const { return starts_; }

  /// The first byte that is still kept.
  int64_t KeptFrom() const { return std::max(origin_, total_ - capacity_); }

  int64_t Size() const override { return total_; }
  int64_t ReadAt(int64_t offset, void* buffer, size_t length) const override;

 private:
  size_t Index(int64_t offset) const { return static_cast<size_t>((offset - origin_) % capacity_); }

  int64_t kept_after_members_;
  int64_t capacity_ = kZipTailLeastBytes;
  int64_t origin_ = 0;                // the offset kept at index 0 until the ring wraps
  std::vector<unsigned char> bytes_;  // a ring of capacity_ bytes once full
  int64_t total_ = 0;
  std::vector<int64_t> starts_;
};
