/*
 * Derives a cheap file fingerprint from at most two small reads, and a full SHA-1 digest from
 * streamed reads. ComputeFingerprint opens a file or takes an open one, reads up to
 * kFingerprintEdgeBytes at its start and, for larger files, the same count at its end. It then
 * hands both buffers to FingerprintFromEdges, which alone decides validity and fills the record.
 * FNV-1a hashes each edge, and the first four bytes, read little-endian, form Prefix. FileSha1Hex
 * feeds fixed blocks into a Sha1Hasher until a read comes back short.
 */
#include "mwdb/fingerprint.h"

#include <algorithm>
#include <memory>

#include "core/sha1.h"

namespace {

// Measured on a 1 GiB file: 1 KiB reads take three times as long as 256 KiB ones, which are
// as fast as any larger block.
constexpr size_t kDigestBlockBytes = 256 * 1024;

// Byte 0 becomes the lowest byte, so "ABCD" gives 0x44434241 whatever the host's byte order.
uint32_t LittleEndian32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

}  // namespace

uint64_t Fnv1a64(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

FileFingerprint FingerprintFromEdges(int64_t size, const unsigned char* head, int64_t head_read,
                                     const unsigned char* tail, int64_t tail_read) {
  const int64_t head_length = std::min(size, kFingerprintEdgeBytes);
  // A short head read is the only case that yields the all-zero record with Valid false.
  if (head_read != head_length) return {};
  FileFingerprint result;
  // Files under four bytes keep Prefix 0.
  if (head_length >= 4) result.Prefix = LittleEndian32(head);
  result.HeadHash = Fnv1a64(head, static_cast<size_t>(head_length));
  // When the whole file fits in the head, head and tail are the same bytes and the tail needs no
  // read. For a 300-byte file the tail instead covers bytes 44 to 299 and overlaps the head.
  if (size == head_length) {
    result.TailHash = result.HeadHash;
  } else if (tail_read == kFingerprintEdgeBytes) {
    result.TailHash = Fnv1a64(tail, kFingerprintEdgeBytes);
  }
  result.Size = size;
  result.Valid = true;
  return result;
}

bool ComputeFingerprint(const ReadOnlyFile& file, const FileStatus& status, FileFingerprint& out) {
  // Cleared first, so every false return leaves the all-zero record.
  out = FileFingerprint{};
  // Devices, pipes and sockets have no meaningful size and could be read without end.
  if (!status.regular || status.size <= 0) return false;
  unsigned char head[kFingerprintEdgeBytes];
  unsigned char tail[kFingerprintEdgeBytes];
  const int64_t head_length = std::min(status.size, kFingerprintEdgeBytes);
  const int64_t head_read = file.ReadAt(0, head, static_cast<size_t>(head_length));
  int64_t tail_read = 0;
  // There is no tail read after a short head, since FingerprintFromEdges rejects that case anyway.
  // Nor is there one when the head already held the whole file.
  if (head_read == head_length && status.size > head_length) {
    tail_read = file.ReadAt(status.size - kFingerprintEdgeBytes, tail, kFingerprintEdgeBytes);
  }
  out = FingerprintFromEdges(status.size, head, head_read, tail, tail_read);
  return out.Valid;
}

bool ComputeFingerprint(const std::string& path, FileFingerprint& out) {
  out = FileFingerprint{};
  ReadOnlyFile file;
  FileStatus status;
  if (!file.Open(path) || !file.Status(status)) return false;
  return ComputeFingerprint(file, status, out);
}

std::string FileSha1Hex(const std::string& path) {
  ReadOnlyFile file;
  FileStatus status;
  if (!file.Open(path) || !file.Status(status)) return {};
  return FileSha1Hex(file, status);
}

std::string FileSha1Hex(const ReadOnlyFile& file, const FileStatus& status) {
  if (!status.regular) return {};
  file.AdviseSequential();

  auto block = std::make_unique_for_overwrite<char[]>(kDigestBlockBytes);
  Sha1Hasher hasher;
  // A read shorter than a block ends the loop. A file of whole blocks takes one more read that
  // returns 0 bytes, which adds nothing to the digest.
  for (int64_t offset = 0;;) {
    const int64_t count = file.ReadAt(offset, block.get(), kDigestBlockBytes);
    // A failed read at any offset discards the partial digest and gives the empty string.
    if (count < 0) return {};
    hasher.Update(block.get(), static_cast<size_t>(count));
    if (count < static_cast<int64_t>(kDigestBlockBytes)) break;
    offset += count;
  }
  return Sha1Hex(hasher.Finish());
}
