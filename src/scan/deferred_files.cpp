/*
 * Holds files put aside for a later retry under one lock. Put adds them while the walk runs and
 * pushes a shared deadline forward; TakeAll hands them all back and frees their bytes. After
 * TakeAll, Put keeps the deadline fixed and refuses every file once it has passed.
 */
#include "scan/deferred_files.h"

#include <algorithm>
#include <utility>

namespace {

// What a path put aside costs besides its characters.
constexpr size_t kEntryBytes = sizeof(TMwdbStringQueue::QueuedPath);

}  // namespace

DeferredFiles::DeferredFiles(Clock::duration wait, size_t most_bytes)
    : wait_(wait), most_bytes_(most_bytes) {}

bool DeferredFiles::Put(std::string path, EntryType type) {
  const Clock::time_point now = Clock::now();
  const size_t bytes = path.size() + kEntryBytes;
  std::lock_guard guard(lock_);
  // The bytes bound refuses a file whatever the phase; the deadline refuses it only after TakeAll,
  // so the walk itself is never turned away for lateness.
  if (bytes_ + bytes > most_bytes_ || (retrying_ && now >= deadline_)) return false;
  // With wait 50ms, Puts at 0ms and 5ms leave the deadline at 55ms; a later retry's Put does not
  // move it.
  if (!retrying_) deadline_ = std::max(deadline_, now + wait_);
  bytes_ += bytes;
  files_.push_back({std::move(path), type});
  return true;
}

std::vector<TMwdbStringQueue::QueuedPath> DeferredFiles::TakeAll() {
  std::lock_guard guard(lock_);
  retrying_ = true;
  bytes_ = 0;
  return std::exchange(files_, {});
}

bool DeferredFiles::Empty() const {
  std::lock_guard guard(lock_);
  return files_.empty();
}

DeferredFiles::Clock::time_point DeferredFiles::Deadline() const {
  std::lock_guard guard(lock_);
  return deadline_;
}
