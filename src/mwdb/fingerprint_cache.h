#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_key.h"
#include "mwdb/fingerprint.h"

/// One file's fingerprint, remembered under the key it was taken with.
struct CachedFingerprint {
  FileKey key;
  uint32_t prefix = 0;
  uint64_t head_hash = 0;
  uint64_t tail_hash = 0;

  /// The fingerprint as ComputeFingerprint gave it (Valid, the key's size).
  FileFingerprint Fingerprint() const;
};

/// The bytes one file takes in a cache file; the file adds kCacheFrameBytes once.
inline constexpr size_t kCachedFileBytes = 68;
inline constexpr size_t kCacheFrameBytes = 60;

/// Why a cache file's bytes were not taken.
enum class CacheFault { None, Damaged, Truncated, OtherVersion, OtherMachine };

/// Reads up to length bytes of a cache file at offset into buffer: the count read (short only at
/// the file's end), below 0 on failure.
using CacheFileReader = std::function<int64_t(int64_t offset, void* buffer, size_t length)>;

/// What the last run remembered: fingerprints by key. Read-only lookups are thread-safe.
class FingerprintCache {
 public:
  /// Takes every file of a cache file of size bytes, written on the machine named machine, read
  /// through read a piece of about 64 KiB at a time (the file is never held whole beside its
  /// files); takes nothing and tells why unless the magic, version, machine, length and
  /// checksum all hold: a cache is never trusted in part. A read that fails or comes back short
  /// makes it Truncated.
  CacheFault Load(int64_t size, const CacheFileReader& read, std::string_view machine);
  /// The file remembered under exactly key; nullptr if none.
  const CachedFingerprint* Find(const FileKey& key) const;
  /// How many files it holds, a file written twice (two names of one inode) once.
  size_t Count() const { return count_; }

 private:
  void Index();

  std::vector<CachedFingerprint> files_;
  // Open addressing by device and inode: the index of a file in files_ plus one, 0 for none; at
  // most half full, so that a lookup takes a miss or two where a search of files_ took dozens.
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

/// The files one worker judged, for the next run's cache: those it read, in a list that grows
/// without moving what it holds, and those the last run's cache judged, which that cache holds
/// already (a rescan's files are not copied).
struct RememberedFiles {
  std::deque<CachedFingerprint> read;
  std::vector<const CachedFingerprint*> recalled;
};

/// Writes a cache file holding every file of lists, for machine, through write, a piece of at
/// most about 64 KiB at a time, so that no copy of the whole file is ever made; false as soon as
/// write is. A file listed twice (two names of one inode) is written twice and found once.
bool WriteFingerprintCache(const std::vector<const RememberedFiles*>& lists,
                           std::string_view machine,
                           const std::function<bool(std::string_view)>& write);
