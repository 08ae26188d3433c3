#include "mwdb/queue.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// Where a waiting Push may go on again: a quarter of the bound taken.
size_t RefillLevel(size_t bound) {
  return bound > 0 ? bound - std::max<size_t>(1, bound / 4) : kUnbounded;
}

}  // namespace

TMwdbStringQueue::TMwdbStringQueue(int32_t capacity, size_t byte_capacity)
    : capacity_(capacity),
      refill_level_(RefillLevel(static_cast<size_t>(std::max(capacity, 0)))),
      byte_capacity_(byte_capacity),
      byte_refill_level_(RefillLevel(byte_capacity)) {}

bool TMwdbStringQueue::Push(std::string path, EntryType type) {
  std::unique_lock guard(lock_);
  size_t unannounced = 0;
  const bool added = Append(guard, {std::move(path), type}, unannounced);
  Announce(guard, unannounced);
  return added;
}

bool TMwdbStringQueue::PushAll(std::vector<QueuedPath>& paths) {
  std::unique_lock guard(lock_);
  size_t unannounced = 0;
  bool added = true;
  for (QueuedPath& queued : paths) {
    added = Append(guard, std::move(queued), unannounced);
    if (!added) break;
  }
  paths.clear();
  Announce(guard, unannounced);
  return added;
}

// Waits for room as a Push does; the paths appended before and not announced yet are announced
// first, since the workers they are for may be the ones to make room.
bool TMwdbStringQueue::Append(std::unique_lock<std::mutex>& guard, QueuedPath queued,
                              size_t& unannounced) {
  const size_t bytes = queued.path.size();
  const auto has_room = [this, bytes] { return closed_ || HasRoomFor(bytes); };
  if (!has_room()) {
    Announce(guard, std::exchange(unannounced, 0));
    guard.lock();
    ++waiting_pushes_;
    not_full_.wait(guard, has_room);
    --waiting_pushes_;
  }
  if (closed_) return false;
  pending_.push_back(std::move(queued));
  pending_bytes_ += bytes;
  ++unannounced;
  return true;
}

// Wakes a waiting Pop for each of count new paths, as far as there are waiting ones, after
// unlocking guard: a woken worker would otherwise wait for the lock at once.
void TMwdbStringQueue::Announce(std::unique_lock<std::mutex>& guard, size_t count) {
  const size_t wake = std::min(count, static_cast<size_t>(waiting_pops_));
  guard.unlock();
  for (size_t woken = 0; woken < wake; ++woken) not_empty_.notify_one();
}

bool TMwdbStringQueue::Pop(std::string& path, EntryType& type) {
  path.clear();
  std::unique_lock guard(lock_);
  const auto has_path = [this] { return closed_ || !pending_.empty(); };
  if (!has_path()) {
    ++waiting_pops_;
    not_empty_.wait(guard, has_path);
    --waiting_pops_;
  }
  if (pending_.empty()) return false;
  QueuedPath taken = TakeFront();
  path = std::move(taken.path);
  type = taken.type;
  const bool wake = PushMayResume();
  guard.unlock();
  if (wake) not_full_.notify_all();
  return true;
}

void TMwdbStringQueue::PopAvailable(std::vector<QueuedPath>& paths, size_t most,
                                    size_t most_bytes) {
  std::unique_lock guard(lock_);
  for (; most > 0 && !pending_.empty(); --most) {
    const size_t bytes = pending_.front().path.size();
    if (bytes > most_bytes) break;
    most_bytes -= bytes;
    paths.push_back(TakeFront());
  }
  const bool wake = PushMayResume();
  guard.unlock();
  if (wake) not_full_.notify_all();
}

// A path that exceeds the byte bound alone still goes in, alone: any path the system can list
// is scanned.
bool TMwdbStringQueue::HasRoomFor(size_t bytes) const {
  if (capacity_ > 0 && pending_.size() >= static_cast<size_t>(capacity_)) return false;
  return byte_capacity_ == 0 || pending_.empty() || pending_bytes_ + bytes <= byte_capacity_;
}

TMwdbStringQueue::QueuedPath TMwdbStringQueue::TakeFront() {
  QueuedPath taken = std::move(pending_.front());
  pending_.pop_front();
  pending_bytes_ -= taken.path.size();
  return taken;
}

bool TMwdbStringQueue::PushMayResume() const {
  return waiting_pushes_ > 0 &&
         (pending_.empty() ||
          (pending_.size() <= refill_level_ && pending_bytes_ <= byte_refill_level_));
}

void TMwdbStringQueue::Close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void TMwdbStringQueue::Cancel() {
  std::deque<QueuedPath> discarded;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    discarded.swap(pending_);
    pending_bytes_ = 0;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}
