#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/file_io.h"

/// The cheap per-file values that select a bucket of the signature index.
struct FileFingerprint {
  int64_t Size = 0;
  uint32_t Prefix = 0;
  uint64_t HeadHash = 0;
  uint64_t TailHash = 0;
  bool Valid = false;
};

/// How many bytes the fingerprint reads at each end of a file.
constexpr int64_t kFingerprintEdgeBytes = 256;

/// FNV-1a, 64-bit; an empty range gives the offset basis.
uint64_t Fnv1a64(const void* data, size_t length);

/// Fingerprint of the file at path: true with every field set, or false with the record all
/// zero (cannot open, empty, not a regular file, head read short). At most two reads, no heap.
bool ComputeFingerprint(const std::string& path, FileFingerprint& out);

/// The fingerprint of a regular file of size bytes (above 0) from what was read of its edges:
/// head_read bytes at offset 0 (min(size, kFingerprintEdgeBytes) asked for) and, only where size
/// is larger than that, tail_read bytes of the last kFingerprintEdgeBytes. Valid false when the
/// head came back short; a short tail (the file shrank) leaves TailHash 0.
FileFingerprint FingerprintFromEdges(int64_t size, const unsigned char* head, int64_t head_read,
                                     const unsigned char* tail, int64_t tail_read);

/// The same for a file already open, whose status the caller has taken.
bool ComputeFingerprint(const ReadOnlyFile& file, const FileStatus& status, FileFingerprint& out);

/// SHA-1 of the whole file at path as 40 lower-case hex digits; empty when it cannot be read.
std::string FileSha1Hex(const std::string& path);

/// The same for a file already open, whose status the caller has taken.
std::string FileSha1Hex(const ReadOnlyFile& file, const FileStatus& status);
