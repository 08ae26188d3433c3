#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "mwdb/queue.h"

/// Files whose open met a lease being broken (OpenOutcome::Busy), put aside while the walk goes
/// on and opened again, all together, once it is done. The kernel breaks a lease within its
/// lease-break time of the first open that met it, and the holder cannot renew it meanwhile, so
/// one deadline (that time after the last file was first put aside) bounds the wait of the whole
/// run, however many files are leased. Bounded by the bytes of its paths; thread-safe.
class DeferredFiles {
 public:
  using Clock = std::chrono::steady_clock;

  /// wait: how long after a file was first put aside its lease is surely broken; most_bytes:
  /// how much its paths may take together.
  DeferredFiles(Clock::duration wait, size_t most_bytes);

  /// Puts a file aside: found leased during the walk, the deadline moves to wait from now; found
  /// leased again while retried (after TakeAll), only until the deadline. False when it may not
  /// wait (no room left, or the deadline passed): it is then a file that could not be read.
  bool Put(std::string path, EntryType type);

  /// Takes every file put aside, to be opened again; from then on Put no longer moves the
  /// deadline.
  std::vector<TMwdbStringQueue::QueuedPath> TakeAll();

  bool Empty() const;
  Clock::time_point Deadline() const;

 private:
  mutable std::mutex lock_;
  const Clock::duration wait_;
  const size_t most_bytes_;
  size_t bytes_ = 0;
  bool retrying_ = false;
  Clock::time_point deadline_{};
  std::vector<TMwdbStringQueue::QueuedPath> files_;
};
