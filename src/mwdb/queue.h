#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_io.h"

/// First-in, first-out queue of paths, each with what the listing told of its entry, shared by
/// one walker and many workers, bounded both by its number of paths and by their bytes, so that
/// paths of any length cost no more memory than the bound. Thread-safe. Once closed (Close or
/// Cancel) it never opens again and drops every Push.
class TMwdbStringQueue {
 public:
  struct QueuedPath {
    std::string path;
    EntryType type;
  };


  /// At most capacity paths whose lengths add up to at most byte_capacity; a capacity of 0 or
  /// less means no limit on the count, a byte_capacity of 0 none on the bytes.
  TMwdbStringQueue(int32_t capacity, size_t byte_capacity);

  /// Appends path, waiting while the queue is full (its count reached, or no room for the
  /// path's bytes; a path longer than the whole byte bound goes in alone, into an empty queue);
  /// drops it silently when the queue is closed (also when it gets closed while this call
  /// waits). False when it was dropped.
  bool Push(std::string path, EntryType type);

  /// Appends every path of paths (emptied) as Push would one after another, under one lock and
  /// waking the waiting workers once, not once a path. False when the queue was closed and the
  /// rest dropped.
  bool PushAll(std::vector<QueuedPath>& paths);

  /// True with the oldest pending path and its type; false with path empty once the queue is
  /// closed and drained. Waits while the queue is open and empty.
  bool Pop(std::string& path, EntryType& type);

  /// Appends up to most pending paths to paths, oldest first, without waiting (none when the
  /// queue is empty), and no more than fit, together, into most_bytes; several under one lock
  /// spare a worker that batches its reads a lock each.
  void PopAvailable(std::vector<QueuedPath>& paths, size_t most, size_t most_bytes);

  /// End of input: pending paths are still handed out.
  void Close();

  /// End of input: pending paths are discarded.
  void Cancel();

 private:
  // Waiters are woken only when one of them can go on: a Push wakes one waiting Pop, a Pop wakes
  // the waiting Push; with nobody waiting neither costs a system call. A Push that found the queue
  // full is woken only once a quarter of it has been taken, of its count and of its bytes alike,
  // or once it is empty: woken after every single Pop, the walker and the workers took turns on
  // the processors with a task switch per path.
  std::mutex lock_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  int32_t waiting_pops_ = 0;
  int32_t waiting_pushes_ = 0;
  std::deque<QueuedPath> pending_;
  size_t pending_bytes_ = 0;
  bool closed_ = false;
  bool Append(std::unique_lock<std::mutex>& guard, QueuedPath queued, size_t& unannounced);
  void Announce(std::unique_lock<std::mutex>& guard, size_t count);
  bool HasRoomFor(size_t bytes) const;
  QueuedPath TakeFront();
  bool PushMayResume() const;
  const int32_t capacity_;
  const size_t refill_level_;
  const size_t byte_capacity_;
  const size_t byte_refill_level_;
};
