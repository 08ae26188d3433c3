/*
 * Keeps a zip's last bytes in a ring: Add appends until capacity_ bytes are held, then overwrites
 * the oldest, and Index maps each offset from KeptFrom() on to its slot. MembersEnd re-bases the
 * ring at origin_ with its new size. ReadAt copies across the wrap.
 */
#include "archive/zip_tail.h"

#include <algorithm>
#include <cstring>

void ZipTail::Add(const unsigned char* data, size_t length) {
  const auto capacity = static_cast<size_t>(capacity_);
  while (length > 0) {
    size_t count;
    if (bytes_.size() < capacity) {
      count = std::min(length, capacity - bytes_.size());
      // Grown by doubling, never past the ring's size.
      if (bytes_.size() + count > bytes_.capacity()) {
        bytes_.reserve(std::min(capacity, std::max(bytes_.size() + count, 2 * bytes_.capacity())));
      }
      bytes_.insert(bytes_.end(), data, data + count);
    } else {
      // Once full, the slot of offset total_ holds the oldest byte; the copy stops at the ring's
      // end and the loop goes on from index 0.
      const size_t at = Index(total_);
      count = std::min(length, capacity - at);
      std::memcpy(bytes_.data() + at, data, count);
    }
    data += count;
    length -= count;
    total_ += static_cast<int64_t>(count);
  }
}

void ZipTail::Found(int64_t position) {
  auto at_byte = [&](int64_t offset) { return bytes_[Index(offset)]; };
  for (int64_t at = std::max(position, KeptFrom()); at + 4 <= total_; ++at) {
    if (at_byte(at) == 'P' && at_byte(at + 1) == 'K' && at_byte(at + 2) == 3 &&
        at_byte(at + 3) == 4) {
      starts_.push_back(at);
      return;
    }
  }
}

void ZipTail::MembersEnd(int64_t position) {
  const int64_t capacity = std::max(kept_after_members_, int64_t{1});
  // Example: size 1000, total_ L+3000, KeptFrom() 3000 gives clamp(L, L+2000, L+3000) = L+2000,
  // the last 1000 bytes.
  const int64_t from = std::clamp(position, std::max(KeptFrom(), total_ - capacity), total_);
  std::vector<unsigned char> kept(static_cast<size_t>(total_ - from));
  // Read before bytes_ and origin_ change, since ReadAt indexes through them.
  if (!kept.empty()) ReadAt(from, kept.data(), kept.size());
  bytes_ = std::move(kept);
  origin_ = from;
  capacity_ = capacity;
}

int64_t ZipTail::ReadAt(int64_t offset, void* buffer, size_t length) const {
  if (offset < KeptFrom() || offset > total_) return -1;
  const auto count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length),
                                                           total_ - offset));
  if (count == 0) return 0;
  const size_t at = Index(offset);
  const size_t first = std::min(count, bytes_.size() - at);
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, bytes_.data() + at, first);
  // Copies nothing unless the range wraps past the ring's end.
  std::memcpy(out + first, bytes_.data(), count - first);
  return static_cast<int64_t>(count);
}
