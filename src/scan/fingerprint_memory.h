#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/file_key.h"
#include "mwdb/fingerprint.h"
#include "mwdb/fingerprint_cache.h"

/// What the last run remembered, loaded at start-up with -cache (empty otherwise); read-only
/// once the workers start.
extern FingerprintCache LastRunFingerprints;

/// Files whose status changed less than this before the run are not remembered: a write in the
/// same tick of the clock as the change the key shows would leave the key as it is.
inline constexpr int64_t kUnsettledNs = 1'000'000'000;

/// One worker's side of the cache (-cache): looks files up by key before they are opened, and
/// remembers the fingerprints taken from the files it opened, for the next run. Files go through
/// it in the order the worker takes them; one whose key was taken waits until the worker has
/// opened it, and files are opened in that same order. Does nothing without -cache. Not
/// thread-safe: one per worker.
class FingerprintMemory {
 public:
  FingerprintMemory();

  /// The fingerprint the last run took of the file at path, when its key has not changed since;
  /// otherwise nullptr. Looks nothing up without -cache.
  const CachedFingerprint* Recall(const std::string& path, EntryType type);
  /// Keeps the file Recall found for the next run: it was judged by that fingerprint.
  void Keep(const CachedFingerprint& file) { remembered_.push_back(file); }
  /// The file Recall looked at last is to be opened: its key (none when it could not be taken)
  /// waits for the opening. Nothing without -cache.
  void AwaitOpening();

  /// The key of the oldest file waiting to be opened; none when it could not be taken (or
  /// without -cache).
  std::optional<FileKey> NextOpened();
  /// Remembers the fingerprint taken from opened under key, only when opened is the very file
  /// the key was taken of, and its status changed long enough before the run.
  void Remember(const std::optional<FileKey>& key, const FileStatus& opened,
                const FileFingerprint& fingerprint);
  /// Forgets the files waiting (their reader is gone).
  void DropWaiting();

  /// What this worker judged, for the cache of the next run; taken after the worker has ended.
  std::vector<CachedFingerprint>& Remembered() { return remembered_; }

 private:
  const bool enabled_;
  const int64_t settled_before_ns_;
  // A ring of the keys of the files waiting, grown as needed (a batch in flight at most).
  std::optional<FileKey> recalled_;
  std::vector<std::optional<FileKey>> waiting_;
  size_t first_waiting_ = 0;
  size_t waiting_count_ = 0;
  std::vector<CachedFingerprint> remembered_;
};
