/*
 * Gives one worker both sides of the fingerprint cache. Recall looks a file's key up in
 * LastRunFingerprints by name before it is opened. Remember keys fingerprints taken through an
 * opened handle, for the next run.
 */
#include "scan/fingerprint_memory.h"

#include "core/file_key.h"
#include "core/run_settings.h"

FingerprintCache LastRunFingerprints;

// A first run, with nothing to recall, spares every file the status call by name.
FingerprintMemory::FingerprintMemory()
    : enabled_(!Settings.CachePath.empty()),
      recalling_(enabled_ && LastRunFingerprints.Count() > 0),
      settled_before_ns_(enabled_ ? WallClockNs() - kUnsettledNs : 0) {}

const CachedFingerprint* FingerprintMemory::Recall(const std::string& path, EntryType type) const {
  FileKey key;
  if (!recalling_ || !TakeFileKey(path, type, key)) return nullptr;
  return LastRunFingerprints.Find(key);
}

void FingerprintMemory::Remember(const std::string& path, const FileStatus& opened,
                                 const FileFingerprint& fingerprint) {
  // The run starting at 10s gives a settled_before_ns_ of 9s. A status changed at 9.5s is then
  // skipped, as is an invalid fingerprint.
  if (!enabled_ || !fingerprint.Valid || opened.changed_ns >= settled_before_ns_) return;
  FileKey key;
  if (!KeyOfOpened(path, opened, key)) return;
  remembered_.read.push_back({key, fingerprint.Prefix, fingerprint.HeadHash, fingerprint.TailHash});
}
