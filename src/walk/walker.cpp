#include "walk/walker.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "console/console.h"
#include "console/stop_signals.h"
#include "core/display.h"
#include "core/platform.h"
#include "core/run_settings.h"
#include "core/test_hook.h"
#include "mwdb/queue.h"
#include "walk/directory_read_ahead.h"

namespace {

// Listing reads from the cache after one that waited for a disk before the read-ahead is
// left idle: the read-ahead itself makes the walk's reads cached ones.
constexpr int32_t kColdBatches = 256;
// Paths held back to go into the queue together: one lock and one wake-up for many paths, few
// enough that a worker waiting for them waits no longer than the entries of a listing take.
constexpr size_t kHeldPaths = 64;
constexpr size_t kHeldBytes = 64 * 1024;

struct IdentityHash {
  size_t operator()(const FileIdentity& identity) const {
    return std::hash<uint64_t>()(identity.inode * 0x9E3779B97F4A7C15ULL ^ identity.device);
  }
};
using IdentitySet = std::unordered_set<FileIdentity, IdentityHash>;

bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

bool IsDirectory(EntryKind kind) {
  return kind == EntryKind::Directory || kind == EntryKind::LinkedDirectory;
}

EntryType QueuedType(EntryKind kind, EntryGuard guard) {
  switch (kind) {
    case EntryKind::RegularFile:
      return guard == EntryGuard::Full ? EntryType::GuardedRegular : EntryType::Regular;
    case EntryKind::SpecialFile:
      return EntryType::Special;
    default:
      return EntryType::Unresolved;
  }
}

// One directory on the walk's path: its listing, where its entries' names begin in the path of
// the entry in hand, and whether a link lies on its path.
struct Level {
  Level(size_t start, const std::string& dir) : listing(dir), names_start(start) {}
  // The directory that parent's current entry leads to.
  Level(size_t start, const Level& parent, std::string_view path)
      : listing(parent.listing, path),
        names_start(start),
        below_link(parent.below_link || parent.listing.Kind() == EntryKind::LinkedDirectory) {}

  DirectoryListing listing;
  size_t names_start;
  bool below_link = false;
};

class Walk {
 public:
  Walk(TMwdbStringQueue& queue, ScanCounters& counters, std::optional<FileIdentity> quarantine)
      : queue_(queue), counters_(counters), quarantine_(quarantine), read_ahead_(quarantine_) {}

  void Run(const std::string& dir) {
    path_ = dir;
    if (path_.empty() || path_.back() != kPathSeparator) path_.push_back(kPathSeparator);
    levels_.emplace_back(path_.size(), dir);
    Admit();
    while (!levels_.empty()) {
      if (!Step()) return;
    }
  }

 private:
  // Takes one entry of the innermost level. False once the walk must end: ESC was pressed, a
  // stop signal came or standard output was lost, or the queue was closed under it (a worker hit
  // an error that ends the run), so that nothing more is listed for nobody to scan.
  bool Step() {
    Level& level = levels_.back();
    DirectoryListing& listing = level.listing;
    if (!listing.Next()) {
      if (listing.ReadFailed()) ReportFailure(level);
      Leave();
      return PushHeld();
    }
    HintSubdirectories(level);
    if (EscPressed() || StopSignalCaught() || StandardOutputLost()) {
      ScanAborted = true;
      queue_.Cancel();
      return false;
    }
    const std::string_view name = listing.Name();
    if (IsDotOrDotDot(name)) return true;
    const EntryKind kind = listing.Kind();
    if (kind == EntryKind::Undescribed) return true;

    path_.resize(level.names_start);
    path_.append(name);
    if (!IsDirectory(kind)) {
      ShowProgress(path_);
      return Hold(QueuedType(kind, listing.Guard()));
    }
    path_.push_back(kPathSeparator);
    ShowProgress(path_);
    // Opening a directory may wait for a disk: the workers are not to wait with it.
    if (!PushHeld()) return false;
    TestHook("before-enter", path_);
    levels_.emplace_back(path_.size(), level, std::string_view(path_).substr(0, path_.size() - 1));
    Admit();
    return true;
  }

  // The path in hand goes to the queue with the next few. False once the queue is closed.
  bool Hold(EntryType type) {
    held_bytes_ += path_.size();
    held_.push_back({path_, type});
    if (held_.size() < kHeldPaths && held_bytes_ < kHeldBytes) return true;
    return PushHeld();
  }

  bool PushHeld() {
    held_bytes_ = 0;
    return held_.empty() || queue_.PushAll(held_);
  }

  // The level just added stays only when it is open and may be walked: never a directory on
  // the walk's own path (a link back up), the quarantine, or, below a link, a directory walked
  // below a link before.
  void Admit() {
    Level& level = levels_.back();
    const ListingState state = level.listing.Status();
    if (state == ListingState::Failed) ReportFailure(level);
    const FileIdentity identity = level.listing.Identity();
    if (state != ListingState::Open || on_path_.count(identity) != 0 || identity == quarantine_ ||
        (level.below_link && !walked_below_links_.insert(identity).second)) {
      levels_.pop_back();
      return;
    }
    on_path_.insert(identity);
    // The innermost levels keep their listings open; the outer ones give theirs up, so that the
    // depth of a tree costs memory for what is left of each listing, never a descriptor a level.
    if (levels_.size() - released_ > static_cast<size_t>(Settings.OpenListings)) {
      levels_[released_++].listing.Release();
    }
  }

  void Leave() {
    on_path_.erase(levels_.back().listing.Identity());
    levels_.pop_back();
    released_ = std::min(released_, levels_.size());
  }

  // The subdirectories just listed are read ahead while the walk takes the entries before them,
  // as long as the walk's own listings have lately waited for a disk: from the cache, reading
  // ahead would only take processor time from the workers.
  void HintSubdirectories(const Level& level) {
    const BatchRead read = level.listing.LastBatchRead();
    if (read == BatchRead::None) return;
    if (read == BatchRead::Waited) {
      batches_left_cold_ = kColdBatches;
    } else if (batches_left_cold_ > 0) {
      --batches_left_cold_;
    }
    // The test build reads ahead from the cache too, so that its runs show the read-ahead at
    // work on the trees the tests make.
    if (batches_left_cold_ == 0 && !kTestHooks) return;
    const std::string_view directory = std::string_view(path_).substr(0, level.names_start);
    const uint64_t device = level.listing.Identity().device;
    level.listing.VisitFreshDirectories(
        [&](std::string_view name) { read_ahead_.Hint(directory, name, device); });
  }

  // What a directory that cannot be read hides is not scanned: an error, unlike a directory
  // its permissions refuse, which is the owner's decision.
  void ReportFailure(const Level& level) {
    ++counters_.Errors;
    if (Settings.ShowErrors) {
      PrintLine("  [!] directory read failed: " + DisplayPath(path_.substr(0, level.names_start)));
    }
  }

  TMwdbStringQueue& queue_;
  std::vector<TMwdbStringQueue::QueuedPath> held_;
  size_t held_bytes_ = 0;
  ScanCounters& counters_;
  // The full path of the entry in hand; each level's own path, with its separator, begins it.
  std::string path_;
  std::deque<Level> levels_;
  // levels_[0, released_) have released their listings.
  size_t released_ = 0;
  IdentitySet on_path_;
  // Every directory walked with a link on its path, the link's target and all below it: each
  // is walked so once, under the first link path that reaches it, so that links that fan out or
  // point into one another cannot multiply the walk (it lists each directory at most twice, the
  // other time under its own path).
  IdentitySet walked_below_links_;
  const std::optional<FileIdentity> quarantine_;
  // How many more listing reads from the cache keep the read-ahead going.
  int32_t batches_left_cold_ = 0;
  // Last, so that its threads have stopped before anything else of the walk is gone.
  DirectoryReadAhead read_ahead_;
};

}  // namespace

void WalkDirectory(const std::string& dir, TMwdbStringQueue& queue, ScanCounters& counters,
                   std::optional<FileIdentity> quarantine) {
  if (ScanAborted) return;
  TestHook("before-walk", dir);
  Walk(queue, counters, quarantine).Run(dir);
}
