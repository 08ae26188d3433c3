#include "mwdb/queue.h"

#include <algorithm>
#include <utility>

TMwdbStringQueue::TMwdbStringQueue(int32_t capacity)
    : capacity_(capacity),
      refill_level_(capacity > 0 ? static_cast<size_t>(capacity - std::max(1, capacity / 4)) : 0) {}

bool TMwdbStringQueue::Push(std::string path, EntryType type) {
  std::unique_lock guard(lock_);
  const auto has_room = [this] {
    return closed_ || capacity_ <= 0 || pending_.size() < static_cast<size_t>(capacity_);
  };
  if (!has_room()) {
    ++waiting_pushes_;
    not_full_.wait(guard, has_room);
    --waiting_pushes_;
  }
  if (closed_) return false;
  pending_.push_back({std::move(path), type});
  const bool wake = waiting_pops_ > 0;
  guard.unlock();
  if (wake) not_empty_.notify_one();
  return true;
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
  path = std::move(pending_.front().path);
  type = pending_.front().type;
  pending_.pop_front();
  const bool wake = PushMayResume();
  guard.unlock();
  if (wake) not_full_.notify_all();
  return true;
}

void TMwdbStringQueue::PopAvailable(std::vector<QueuedPath>& paths, size_t most) {
  std::unique_lock guard(lock_);
  for (; most > 0 && !pending_.empty(); --most) {
    paths.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  const bool wake = PushMayResume();
  guard.unlock();
  if (wake) not_full_.notify_all();
}

bool TMwdbStringQueue::PushMayResume() const {
  return waiting_pushes_ > 0 && pending_.size() <= refill_level_;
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
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}
