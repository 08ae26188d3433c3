#include "scan/fingerprint_memory.h"

#include "core/run_settings.h"

FingerprintCache LastRunFingerprints;

FingerprintMemory::FingerprintMemory()
    : enabled_(!Settings.CachePath.empty()),
      settled_before_ns_(enabled_ ? WallClockNs() - kUnsettledNs : 0) {}

const CachedFingerprint* FingerprintMemory::Recall(const std::string& path, EntryType type) {
  if (!enabled_) return nullptr;
  FileKey key;
  if (!TakeFileKey(path, type, key)) {
    recalled_.reset();
    return nullptr;
  }
  recalled_ = key;
  return LastRunFingerprints.Find(key);
}

void FingerprintMemory::AwaitOpening() {
  if (!enabled_) return;
  if (waiting_count_ == waiting_.size()) {
    std::vector<std::optional<FileKey>> grown(waiting_.empty() ? 8 : 2 * waiting_.size());
    for (size_t i = 0; i < waiting_count_; ++i) {
      grown[i] = waiting_[(first_waiting_ + i) % waiting_.size()];
    }
    waiting_ = std::move(grown);
    first_waiting_ = 0;
  }
  waiting_[(first_waiting_ + waiting_count_) % waiting_.size()] = recalled_;
  ++waiting_count_;
}

std::optional<FileKey> FingerprintMemory::NextOpened() {
  if (waiting_count_ == 0) return std::nullopt;
  const std::optional<FileKey> key = waiting_[first_waiting_];
  first_waiting_ = (first_waiting_ + 1) % waiting_.size();
  --waiting_count_;
  return key;
}

void FingerprintMemory::Remember(const std::optional<FileKey>& key, const FileStatus& opened,
                                 const FileFingerprint& fingerprint) {
  if (!key || !fingerprint.Valid || key->changed_ns >= settled_before_ns_) return;
  if (opened.identity != FileIdentity{key->device, key->inode} || opened.size != key->size) return;
  remembered_.push_back({*key, fingerprint.Prefix, fingerprint.HeadHash, fingerprint.TailHash});
}

void FingerprintMemory::DropWaiting() {
  first_waiting_ = 0;
  waiting_count_ = 0;
}
