#pragma once

#include <cstddef>
#include <cstdint>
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

/// What the last run remembered: fingerprints by key. Read-only lookups are thread-safe.
class FingerprintCache {
 public:
  /// Takes every file of a cache file's bytes, written on the machine named machine; takes
  /// nothing and tells why unless the magic, version, machine, length and checksum all hold: a
  /// cache is never trusted in part.
  CacheFault Load(std::string_view bytes, std::string_view machine);
  /// The file remembered under exactly key; nullptr if none.
  const CachedFingerprint* Find(const FileKey& key) const;
  size_t Count() const { return files_.size(); }

 private:
  void Index();

  std::vector<CachedFingerprint> files_;
  // Open addressing by device and inode: the index of a file in files_ plus one, 0 for none; at
  // most half full, so that a lookup takes a miss or two where a search of files_ took dozens.
  std::vector<uint32_t> slots_;
};

/// The bytes of a cache file holding files for machine. files is put in key order first, and a
/// file remembered twice (two names of one inode) is written once.
std::string SerializeFingerprintCache(std::vector<CachedFingerprint>& files,
                                      std::string_view machine);
