#include "walk/directory_read_ahead.h"

#include <system_error>

namespace {

// Enough listings in flight to keep a disk's queue busy, few enough to take a descriptor each
// out of any start-up budget.
constexpr size_t kThreads = 4;
// As much as one listing read of the walk itself.
constexpr size_t kScratchBytes = 32 * 1024;

}  // namespace

DirectoryReadAhead::DirectoryReadAhead(std::optional<FileIdentity> skipped)
    : skipped_(skipped) {}

DirectoryReadAhead::~DirectoryReadAhead() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  hinted_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void DirectoryReadAhead::Hint(std::string_view directory, std::string_view name,
                              uint64_t device) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!hints_.Push(directory, name, device)) return;
    wake = idle_ > 0;
  }
  if (wake) hinted_.notify_one();
  if (!started_) Start();
}

// Here, not before: a walk that never waits for a disk starts no thread. Reading ahead is only a
// head start: without threads to spare, the walk goes on with fewer or none.
void DirectoryReadAhead::Start() {
  started_ = true;
  try {
    while (threads_.size() < kThreads) threads_.emplace_back(&DirectoryReadAhead::Serve, this);
  } catch (const std::system_error&) {
  }
}

void DirectoryReadAhead::Serve() {
  const auto scratch = std::make_unique_for_overwrite<char[]>(kScratchBytes);
  std::string path;
  path.reserve(DirectoryHints::kPathBytes);
  uint64_t device = 0;
  while (true) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      ++idle_;
      hinted_.wait(hold, [this] { return stopping_ || !hints_.Empty(); });
      --idle_;
      if (stopping_) return;
      hints_.Pop(path, device);
    }
    ReadListingAhead(path, device, skipped_, stopping_, {scratch.get(), kScratchBytes});
  }
}
