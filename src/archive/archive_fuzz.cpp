// libFuzzer target: the member walk over any bytes, as an archive met in a scan would give them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/archive_members.h"

namespace {

class MemoryInput final : public ArchiveInput {
 public:
  MemoryInput(const uint8_t* data, size_t size) : data_(data), size_(static_cast<int64_t>(size)) {}
  int64_t Size() const override { return size_; }
  int64_t ReadAt(int64_t offset, void* buffer, size_t length) const override {
    if (offset < 0 || offset > size_) return -1;
    const size_t count = std::min(length, static_cast<size_t>(size_ - offset));
    if (count > 0) std::memcpy(buffer, data_ + offset, count);
    return static_cast<int64_t>(count);
  }

 private:
  const uint8_t* data_;
  int64_t size_;
};

// Reads some members whole and skips the others, so that both ways are taken.
class Visitor final : public ArchiveVisitor {
 public:
  bool WantsSize(int64_t size) const override { return size % 3 != 0; }
  int64_t LargestSize() const override { return 4 << 20; }
  bool WantsHead(uint32_t prefix, uint64_t) const override { return prefix % 2 == 0; }
  void Read(std::span<const std::string> names, const FileFingerprint& fingerprint,
            const std::string& sha1) override {
    if (names.empty() || !fingerprint.Valid || sha1.size() != 40) __builtin_trap();
  }
  void Skipped(std::span<const std::string> names) override {
    if (names.empty()) __builtin_trap();
  }
  void Failed(std::span<const std::string>, std::string_view reason) override {
    if (reason.empty()) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small bounds keep every input quick; the bounds are what is tested, not their size.
  ArchiveLimits limits;
  limits.archive_bytes = 8 << 20;
  limits.member_bytes = 1 << 20;
  limits.zip_tail_bytes = 4096;  // so that what is kept of a nested zip's directory wraps
  MemoryInput input(data, size);
  Visitor visitor;
  WalkArchive(input, visitor, limits);
  return 0;
}
