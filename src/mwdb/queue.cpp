#include "mwdb/queue.h"

#include <utility>

TMwdbStringQueue::TMwdbStringQueue(int32_t capacity) : capacity_(capacity) {}

void TMwdbStringQueue::Push(std::string path) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] {
    return closed_ || capacity_ <= 0 || pending_.size() < static_cast<size_t>(capacity_);
  });
  if (closed_) return;
  pending_.push_back(std::move(path));
  guard.unlock();
  changed_.notify_all();
}

bool TMwdbStringQueue::Pop(std::string& path) {
  path.clear();
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return closed_ || !pending_.empty(); });
  if (pending_.empty()) return false;
  path = std::move(pending_.front());
  pending_.pop_front();
  guard.unlock();
  changed_.notify_all();
  return true;
}

void TMwdbStringQueue::Close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  changed_.notify_all();
}

void TMwdbStringQueue::Cancel() {
  std::deque<std::string> discarded;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    discarded.swap(pending_);
  }
  changed_.notify_all();
}
