#pragma once

#include <cstddef>
#include <utility>

/// Zero-filled memory straight from the system, untouched (and so not resident) until written;
/// with prefault, made resident at once where the system can, which costs far less than one
/// fault per page for memory that is about to be written throughout. Throws std::bad_alloc on
/// failure.
void* AllocatePages(size_t bytes, bool prefault);

/// Makes part of an AllocatePages block resident at once where the system can (see above);
/// elsewhere a no-op.
void PrefaultPages(void* start, size_t bytes);

/// Returns a block that AllocatePages gave, with the same size.
void FreePages(void* pages, size_t bytes);

/// Sole owner of one AllocatePages block, or of one block ReadOnlyFile::MapCopy made.
class PageBlock {
 public:
  PageBlock() = default;
  PageBlock(size_t bytes, bool prefault) : pages_(AllocatePages(bytes, prefault)), bytes_(bytes) {}
  /// Takes over a block of bytes that FreePages returns.
  static PageBlock Adopt(void* pages, size_t bytes) {
    PageBlock block;
    block.pages_ = pages;
    block.bytes_ = bytes;
    return block;
  }
  ~PageBlock() {
    if (pages_ != nullptr) FreePages(pages_, bytes_);
  }
  PageBlock(PageBlock&& other) noexcept
      : pages_(std::exchange(other.pages_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  PageBlock& operator=(PageBlock&& other) noexcept {
    std::swap(pages_, other.pages_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  void* get() const { return pages_; }
  size_t size() const { return bytes_; }

 private:
  void* pages_ = nullptr;
  size_t bytes_ = 0;
};
