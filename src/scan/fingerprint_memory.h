#pragma once

#include <cstdint>
#include <string>

#include "core/file_io.h"
#include "mwdb/fingerprint.h"
#include "mwdb/fingerprint_cache.h"

/// What the last run remembered, loaded at start-up with -cache (empty otherwise); read-only
/// once the workers start.
extern FingerprintCache LastRunFingerprints;

/// Files whose status changed less than this before the run are not remembered: a write in the
/// same tick of the clock as the change the key shows would leave the key as it is.
inline constexpr int64_t kUnsettledNs = 1'000'000'000;

/// One worker's side of the cache (-cache): looks files up by key before they are opened, and
/// remembers the fingerprints taken from the files it opened, under the key of the file opened,
/// for the next run. Does nothing without -cache. Not thread-safe: one per worker.
class FingerprintMemory {
 public:
  FingerprintMemory();

  /// The fingerprint the last run took of the file at path, when its key has not changed since;
  /// otherwise nullptr. Looks nothing up without -cache or when the last run left no file.
  const CachedFingerprint* Recall(const std::string& path, EntryType type) const;
  /// Keeps the file Recall found for the next run: it was judged by that fingerprint.
  void Keep(const CachedFingerprint& file) { remembered_.recalled.push_back(&file); }
  /// Remembers the fingerprint taken from the file opened at path, under the key its status
  /// (taken through the handle, before the reads) gives, when that status changed long enough
  /// before the run.
  void Remember(const std::string& path, const FileStatus& opened,
                const FileFingerprint& fingerprint);

  /// What this worker judged, for the cache of the next run; taken after the worker has ended.
  RememberedFiles& Remembered() { return remembered_; }

 private:
  const bool enabled_;
  const bool recalling_;
  const int64_t settled_before_ns_;
  RememberedFiles remembered_;
};
