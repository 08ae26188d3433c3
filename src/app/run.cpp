#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/quarantine.h"
#include "app/cache_file.h"
#include "app/statistics.h"
#include "archive/archive_members.h"
#include "console/console.h"
#include "console/stop_signals.h"
#include "core/display.h"
#include "core/file_io.h"
#include "core/process.h"
#include "core/run_settings.h"
#include "core/scan_counters.h"
#include "mwdb/queue.h"
#include "scan/deferred_files.h"
#include "scan/descriptor_shares.h"
#include "scan/worker.h"
#include "walk/walker.h"

namespace {

constexpr int32_t kQueueCapacity = 4096;
// Far above what 4,096 paths of an ordinary tree take; paths thousands of directories deep
// fill it with a few.
constexpr size_t kQueueBytes = 4 * 1024 * 1024;
// The paths of files put aside while a lease on them is broken: tens of thousands of leases,
// which their holders must keep open, before a leased file counts as unreadable.
constexpr size_t kDeferredBytes = 16 * 1024 * 1024;

void AddCounters(ScanCounters& totals, const ScanCounters& counters) {
  totals.FilesScanned += counters.FilesScanned;
  totals.BytesScanned += counters.BytesScanned;
  totals.ExactMatches += counters.ExactMatches;
  totals.Variants += counters.Variants;
  totals.PrekeyHits += counters.PrekeyHits;
  totals.Deleted += counters.Deleted;
  totals.Copied += counters.Copied;
  totals.Moved += counters.Moved;
  totals.Errors += counters.Errors;
}

// The scan's workers. However the scan is left, they have all ended once the pool is gone.
class WorkerPool {
 public:
  WorkerPool(TMwdbStringQueue& queue, DeferredFiles& deferred)
      : queue_(queue), deferred_(deferred) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  ~WorkerPool() {
    // After an error the queue is still open; cancelling it lets every worker end after the
    // file in hand. After a normal scan it is closed and drained, and this changes nothing.
    queue_.Cancel();
    for (std::unique_ptr<TScanWorker>& worker : workers_) worker.reset();
  }

  /// Creates and starts the workers one after the other.
  void Start(const TMwdbDB& database, int32_t count) {
    workers_.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      workers_.push_back(std::make_unique<TScanWorker>(database, queue_, &deferred_));
      workers_.back()->Start();
    }
  }

  /// Waits for the workers in index order and sums their counters.
  ScanCounters JoinAll() {
    ScanCounters totals;
    for (const std::unique_ptr<TScanWorker>& worker : workers_) {
      worker->Join();
      AddCounters(totals, worker->Counters());
    }
    return totals;
  }

  /// What every worker judged, for the next run's cache; after JoinAll.
  std::vector<const RememberedFiles*> Remembered() const {
    std::vector<const RememberedFiles*> lists;
    for (const std::unique_ptr<TScanWorker>& worker : workers_) {
      lists.push_back(&worker->Remembered());
    }
    return lists;
  }

  /// The first error that ended a worker and must end the run, or none; after JoinAll.
  std::exception_ptr FatalError() const {
    for (const std::unique_ptr<TScanWorker>& worker : workers_) {
      if (std::exception_ptr error = worker->FatalError()) return error;
    }
    return nullptr;
  }

 private:
  TMwdbStringQueue& queue_;
  DeferredFiles& deferred_;
  std::vector<std::unique_ptr<TScanWorker>> workers_;
};

// For the benchmark only: what the archive walks opened and read, on the error stream, so that
// the specified output stays as it is.
void PrintArchiveCounts() {
  if (!Settings.Archives || EnvironmentValue("QUOLM_ARCHIVE_COUNTS").empty()) return;
  const ArchiveWalkCounts counts = ArchiveCounts();
  std::fprintf(stderr, "archives opened %lld, members %lld, members read %lld, bytes read %lld\n",
               static_cast<long long>(counts.archives), static_cast<long long>(counts.members),
               static_cast<long long>(counts.members_read),
               static_cast<long long>(counts.bytes_read));
}

// A stop signal names itself in place of the key, also when it came after ESC; a lost standard
// output, whose abort line only the log receives, names itself in place of the key too.
void PrintAbortLines() {
  const std::string_view signal = StopSignalName();
  if (signal.empty() && !ScanAborted && !StandardOutputLost()) return;
  PrintLine("");
  if (!signal.empty()) {
    PrintLine("*** Scan aborted by signal (" + std::string(signal) + ") ***");
  } else if (StandardOutputLost()) {
    PrintLine("*** Scan aborted: cannot write to standard output ***");
  } else {
    PrintLine("*** Scan aborted by user (ESC) ***");
  }
}

// The quarantine receives the matches while the walk goes on; nothing in it is scanned. It is
// known by the directory pinned at start-up: its path may lead elsewhere by now.
std::optional<FileIdentity> PinnedQuarantine() {
  if (FileStatus status; QuarantineDirectory.Status(status)) return status.identity;
  return std::nullopt;
}

// Only a complete run replaces the cache: a stopped one has not judged every file, and the
// cache holds just what the run judged.
void SaveCache(WorkerPool& workers) {
  if (Settings.CachePath.empty() || ScanAborted || !StopSignalName().empty() ||
      StandardOutputLost()) {
    return;
  }
  if (std::string error; !SaveFingerprintCache(workers.Remembered(), error)) {
    PrintLine("[!] Warning: cache file \"" + DisplayText(Settings.CachePath) +
              "\" not written: " + DisplayText(error) + ".");
  }
}

// The leased files, once the walk and the workers are done, on this thread.
ScanCounters ScanDeferred(const TMwdbDB& database, TMwdbStringQueue& queue,
                          DeferredFiles& deferred) {
  if (deferred.Empty()) return {};
  TScanWorker worker(database, queue, &deferred);
  try {
    worker.ScanDeferred();
  } catch (...) {
    ClearProgressLine();
    throw;
  }
  return worker.Counters();
}

// Before any worker or listing holds one, so that what is free now is what they share.
void ShareOutDescriptors() {
  const DescriptorShares shares = ShareDescriptors(FreeDescriptors(), Settings.ThreadCount);
  Settings.RingDepth = shares.ring_depth;
  Settings.OpenListings = shares.open_listings;
  Settings.FileWorkers = shares.file_workers;
}

}  // namespace

void RunScan(const TMwdbDB& database) {
  // A monotonic clock, so that a clock set back during the run cannot give a negative time.
  const auto start = std::chrono::steady_clock::now();
  CatchStopSignals();
  ScanCounters totals;
  ShareOutDescriptors();
  {
    TMwdbStringQueue queue(kQueueCapacity, kQueueBytes);
    DeferredFiles deferred(LeaseBreakWait(), kDeferredBytes);
    WorkerPool workers(queue, deferred);
    workers.Start(database, Settings.ThreadCount);
    ScanCounters walked;
    WalkDirectory(Settings.TargetDir, queue, walked, PinnedQuarantine());
    queue.Close();
    totals = workers.JoinAll();
    AddCounters(totals, walked);
    if (std::exception_ptr error = workers.FatalError()) {
      ClearProgressLine();
      std::rethrow_exception(error);
    }
    AddCounters(totals, ScanDeferred(database, queue, deferred));
    SaveCache(workers);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ClearProgressLine();
  PrintAbortLines();
  PrintStatistics(totals, elapsed.count());
  PrintArchiveCounts();
}
