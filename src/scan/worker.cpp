#include "scan/worker.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <utility>

#include "console/console.h"
#include "console/stop_signals.h"
#include "core/display.h"
#include "core/file_io.h"
#include "mwdb/database.h"
#include "mwdb/fingerprint.h"
#include "mwdb/queue.h"
#include "scan/batch_reader.h"
#include "scan/quarantine.h"
#include "scan/test_hook.h"

namespace {

constexpr size_t kWorkerStackSize = 4 * 1024 * 1024;

// Every file in flight holds a descriptor: the depth is shared out of the limit at start-up. The
// test build keeps one, so that a worker held before a file's scan has judged every file before
// it and opened none after it, as on the plain path.
int BatchDepth() {
  return kTestHooks ? std::min(1, Settings.RingDepth) : Settings.RingDepth;
}

std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  std::string text;
  text.reserve(length);
  for (std::string_view part : parts) text.append(part);
  return text;
}

std::string DisplayName(const TMwdbEntry& entry) {
  return Concat({entry.Name(), ".", std::to_string(entry.Size())});
}

// The lines that only -report shows; nothing is built for them otherwise.
void ReportAll(const std::string& path, std::string_view verdict) {
  if (Settings.Mode == OutputMode::ReportAll) PrintLine(Concat({DisplayPath(path), verdict}));
}

// The error is counted already; a report that cannot be written has nowhere else to go, unless
// it is the log that failed, which ends the run.
void ReportWorkerError(std::string_view message) {
  if (!Settings.ShowErrors) return;
  try {
    PrintLine(Concat({"  [!] worker error: ", message}));
  } catch (const LogWriteError&) {
    throw;
  } catch (...) {
  }
}

}  // namespace

TScanWorker::TScanWorker(const TMwdbDB& db, TMwdbStringQueue& queue) : db_(db), queue_(queue) {}

TScanWorker::~TScanWorker() = default;

void TScanWorker::Start() {
  thread_.Start([this] { Execute(); }, kWorkerStackSize);
}

void TScanWorker::Join() { thread_.Join(); }

// A log that cannot be written would silently lose every later finding, so it stops the scan
// instead of counting as one file's error.
void TScanWorker::Execute() {
  try {
    if (BatchDepth() > 0 && BatchIoAvailable()) {
      TBatchReader reader(BatchDepth());
      if (reader.IsReady()) {
        try {
          return ExecuteBatched(reader);
        } catch (const LogWriteError&) {
          throw;
        } catch (const std::system_error& error) {
          // The files in flight are lost with the ring; the rest of the scan goes on without it.
          ++counters_.Errors;
          ReportWorkerError(error.what());
        }
      }
    }
    ExecutePlain();
  } catch (const LogWriteError&) {
    fatal_error_ = std::current_exception();
    queue_.Cancel();
  }
}

void TScanWorker::ExecutePlain() {
  std::string path;
  EntryType type;
  while (queue_.Pop(path, type)) {
    Guarded([&] { ScanFile(path, type); });
    StopOnSignal();
  }
}

// Waits on the queue only with nothing in flight; files come back in the order they were taken,
// so one worker judges its files in queue order as the plain path does.
void TScanWorker::ExecuteBatched(TBatchReader& reader) {
  std::string path;
  EntryType type;
  for (;;) {
    if (reader.IsIdle()) {
      if (!queue_.Pop(path, type)) return;
      Submit(reader, std::move(path), type);
    }
    batch_.clear();
    queue_.PopAvailable(batch_, static_cast<size_t>(reader.Room()));
    for (TMwdbStringQueue::QueuedPath& queued : batch_) {
      Submit(reader, std::move(queued.path), queued.type);
    }
    BatchedFile* finished = reader.NextFinished();
    Guarded([&] { ScanFinished(*finished); });
    // The files still in flight count as queued: the reader closes them unjudged.
    if (StopOnSignal()) return;
  }
}

// A stop signal, or standard output lost, drops what is queued, as ESC does; the walker may be
// waiting for room.
bool TScanWorker::StopOnSignal() {
  if (!StopSignalCaught() && !StandardOutputLost()) return false;
  queue_.Cancel();
  return true;
}

void TScanWorker::Submit(TBatchReader& reader, std::string path, EntryType type) {
  TestHook("before-scan", path);
  reader.Submit(std::move(path), type);
}

template <typename Scan>
void TScanWorker::Guarded(Scan scan) {
  try {
    scan();
  } catch (const LogWriteError&) {
    throw;
  } catch (const std::exception& error) {
    ++counters_.Errors;
    ReportWorkerError(error.what());
  } catch (...) {
    ++counters_.Errors;
    ReportWorkerError("unknown exception");
  }
}

// The digest is taken through the handle that gave the fingerprint, and the action is bound to
// that file's identity: a file swapped in under the path meanwhile is neither judged nor touched.
void TScanWorker::ScanFile(const std::string& path, EntryType type) {
  TestHook("before-scan", path);
  ScanPlain(path, type);
}

void TScanWorker::ScanPlain(const std::string& path, EntryType type) {
  ReadOnlyFile file;
  FileStatus status;
  FileFingerprint fingerprint;
  if (!TakeFingerprint(path, type, file, status, fingerprint)) {
    ++counters_.Errors;
    ReportAll(path, " : READ-ERROR");
    return;
  }
  TestHook("after-fingerprint", path);
  if (Settings.MaxHeuristics) file.Close();
  if (const TMwdbBucket* bucket = FindBucket(path, status.identity, fingerprint)) {
    JudgeByDigest(path, status, *bucket, std::move(file));
  }
}

// What the reader could not open, or was not to open, goes the plain way, which tells apart the
// entry that is gone, the one refused and the link swapped in, as it always has.
void TScanWorker::ScanFinished(BatchedFile& batched) {
  if (!batched.opened || !batched.status.regular) return ScanPlain(batched.path, batched.type);
  CountScanned(batched.status.size);
  if (!batched.fingerprint.Valid) {
    ++counters_.Errors;
    ReportAll(batched.path, " : READ-ERROR");
    return;
  }
  TestHook("after-fingerprint", batched.path);
  const FileStatus& status = batched.status;
  if (const TMwdbBucket* bucket = FindBucket(batched.path, status.identity, batched.fingerprint)) {
    JudgeByDigest(batched.path, status, *bucket, batched.TakeFile());
  }
}

const TMwdbBucket* TScanWorker::FindBucket(const std::string& path, const FileIdentity& identity,
                                           const FileFingerprint& fingerprint) {
  if (Settings.MaxHeuristics) {
    ScanFileMaxHeur(path, identity, fingerprint);
    return nullptr;
  }
  const TMwdbBucket* bucket = db_.FindBucket(fingerprint.Prefix, fingerprint.Size,
                                             fingerprint.HeadHash, fingerprint.TailHash);
  if (bucket == nullptr || bucket->Count() == 0) {
    ReportAll(path, " : OK");
    return nullptr;
  }
  ++counters_.PrekeyHits;
  return bucket;
}

void TScanWorker::JudgeByDigest(const std::string& path, const FileStatus& status,
                                const TMwdbBucket& bucket, ReadOnlyFile file) {
  const std::string sha1 = FileSha1Hex(file, status);
  // The actions reach the file through its name again; no handle of the scan's may be in the way.
  file.Close();
  if (sha1.empty()) {
    ++counters_.Errors;
    ReportAll(path, " : SHA1-ERROR");
    return;
  }
  if (const TMwdbEntry* entry = bucket.FindExact(sha1)) {
    ++counters_.ExactMatches;
    PrintLine(Concat({DisplayPath(path), " : ", DisplayName(*entry)}));
    Act(path, status.identity, *entry, MatchKind::Exact);
    return;
  }
  if (const TMwdbEntry* marker = bucket.FindBySha1(sha1); marker && marker->IsFalsePositive()) {
    if (Settings.Debug) PrintLine(Concat({DisplayPath(path), " : [FP] ", DisplayName(*marker)}));
    return;
  }
  if (const TMwdbEntry* entry = Settings.Heuristics ? bucket.FirstDetection() : nullptr) {
    ++counters_.Variants;
    PrintLine(Concat({DisplayPath(path), " : Variant of ", DisplayName(*entry)}));
    Act(path, status.identity, *entry, MatchKind::Variant);
    return;
  }
  ReportAll(path, " : OK");
}

// Opening first spares the separate size probe on every readable file; the probe runs only to
// tell an entry that exists but is not opened (not a regular file, or refused) and counts as
// scanned from one that is gone.
bool TScanWorker::TakeFingerprint(const std::string& path, EntryType type, ReadOnlyFile& file,
                                  FileStatus& status, FileFingerprint& fingerprint) {
  if (file.OpenRegular(path, type, status)) {
    CountScanned(status.size);
    return ComputeFingerprint(file, status, fingerprint);
  }
  if (FileStatus probed; ProbeFile(path, probed)) CountScanned(probed.size);
  return false;
}

void TScanWorker::CountScanned(int64_t size) {
  ++counters_.FilesScanned;
  counters_.BytesScanned += size;
}

void TScanWorker::ScanFileMaxHeur(const std::string& path, const FileIdentity& identity,
                                  const FileFingerprint& fingerprint) {
  for (const TMwdbEntry* entry : db_.FindLoose(fingerprint.Size, fingerprint.Prefix)) {
    if (entry->IsFalsePositive()) continue;
    if (entry->HeadHash() == fingerprint.HeadHash || entry->TailHash() == fingerprint.TailHash) {
      ++counters_.ExactMatches;
      PrintLine(Concat({DisplayPath(path), " : ", DisplayName(*entry), " (maxheur)"}));
      Act(path, identity, *entry, MatchKind::Exact);
      return;
    }
  }
  ReportAll(path, " : OK");
}

void TScanWorker::Act(const std::string& path, const FileIdentity& identity,
                      const TMwdbEntry& entry, MatchKind kind) {
  TestHook("before-action", path);
  QuarantineAction(path, identity, entry.Name(), kind, counters_);
}
