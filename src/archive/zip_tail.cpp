#include "archive/zip_tail.h"

#include <algorithm>
#include <cstring>

ZipTail::ZipTail(int64_t kept) : kept_(std::max(kept, kZipTailLeastBytes)) {}

void ZipTail::Add(const unsigned char* data, size_t length) {
  const auto kept = static_cast<size_t>(kept_);
  while (length > 0) {
    size_t count;
    if (bytes_.size() < kept) {
      count = std::min(length, kept - bytes_.size());
      // Grown by doubling, never past the ring's size.
      if (bytes_.size() + count > bytes_.capacity()) {
        bytes_.reserve(std::min(kept, std::max(bytes_.size() + count, 2 * bytes_.capacity())));
      }
      bytes_.insert(bytes_.end(), data, data + count);
    } else {
      const auto at = static_cast<size_t>(total_ % kept_);
      count = std::min(length, kept - at);
      std::memcpy(bytes_.data() + at, data, count);
    }
    data += count;
    length -= count;
    total_ += static_cast<int64_t>(count);
  }
}

void ZipTail::Found(int64_t position) {
  for (int64_t at = std::max(position, KeptFrom()); at + 4 <= total_; ++at) {
    if (At(at) == 'P' && At(at + 1) == 'K' && At(at + 2) == 3 && At(at + 3) == 4) {
      starts_.push_back(at);
      return;
    }
  }
}

int64_t ZipTail::ReadAt(int64_t offset, void* buffer, size_t length) const {
  if (offset < KeptFrom() || offset > total_) return -1;
  const auto count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length),
                                                           total_ - offset));
  if (count == 0) return 0;
  const auto at = static_cast<size_t>(offset % kept_);
  const size_t first = std::min(count, bytes_.size() - at);
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, bytes_.data() + at, first);
  std::memcpy(out + first, bytes_.data(), count - first);
  return static_cast<int64_t>(count);
}
