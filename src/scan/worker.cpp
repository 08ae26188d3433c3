#include "scan/worker.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "act/quarantine.h"
#include "archive/archive_members.h"
#include "console/console.h"
#include "console/stop_signals.h"
#include "core/display.h"
#include "core/file_io.h"
#include "core/test_hook.h"
#include "core/text.h"
#include "mwdb/database.h"
#include "mwdb/fingerprint.h"
#include "mwdb/queue.h"
#include "scan/batch_reader.h"
#include "scan/deferred_files.h"

namespace {

constexpr size_t kWorkerStackSize = 4 * 1024 * 1024;

// The paths a worker keeps in flight take at most a full ring of the longest paths that one open
// takes; a longer path, which the ring leaves to the plain way, is taken only by itself.
constexpr size_t kInFlightPathBytes = 64 * 4096;

// Every file in flight holds a descriptor: the depth is shared out of the limit at start-up. The
// test build keeps one, so that a worker held before a file's scan has judged every file before
// it and opened none after it, as on the plain path.
int BatchDepth() {
  return kTestHooks ? std::min(1, Settings.RingDepth) : Settings.RingDepth;
}

// Under a descriptor limit too low for every worker's files, only Settings.FileWorkers workers
// scan at a time; the others wait here instead of failing their opens for want of descriptors.
class FileSlot {
 public:
  FileSlot() : limited_(Settings.FileWorkers < Settings.ThreadCount) {
    if (!limited_) return;
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [] { return taken_ < Settings.FileWorkers; });
    ++taken_;
  }
  ~FileSlot() {
    if (!limited_) return;
    {
      std::lock_guard lock(mutex_);
      --taken_;
    }
    freed_.notify_one();
  }
  FileSlot(const FileSlot&) = delete;
  FileSlot& operator=(const FileSlot&) = delete;

 private:
  const bool limited_;
  static inline std::mutex mutex_;
  static inline std::condition_variable freed_;
  static inline int32_t taken_ = 0;
};

std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  std::string text;
  text.reserve(length);
  for (std::string_view part : parts) text.append(part);
  return text;
}

std::string DisplayName(const TMwdbEntry& entry) {
  return Concat({EscapeControls(entry.Name()), ".", std::to_string(entry.Size())});
}

// The lines that only -report shows; nothing is built for them otherwise.
void ReportAll(const std::string& path, std::string_view verdict) {
  if (Settings.Mode == OutputMode::ReportAll) PrintLine(Concat({DisplayPath(path), verdict}));
}

void ReportAllPrinted(const std::string& printed, std::string_view verdict) {
  if (Settings.Mode == OutputMode::ReportAll) PrintLine(Concat({printed, verdict}));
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

TScanWorker::TScanWorker(const TMwdbDB& db, TMwdbStringQueue& queue, DeferredFiles* deferred)
    : db_(db), queue_(queue), deferred_(deferred) {}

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
    const FileSlot slot;
    Guarded([&] { ScanFile(path, type); });
    StopOnSignal();
  }
}

// Waits on the queue only with nothing in flight; files come back in the order they were taken,
// so one worker judges its files in queue order as the plain path does.
void TScanWorker::ExecuteBatched(TBatchReader& reader) {
  std::string path;
  EntryType type;
  size_t held_bytes = 0;  // of the paths in flight
  for (;;) {
    if (reader.IsIdle()) {
      if (!queue_.Pop(path, type)) return;
      held_bytes += Submit(reader, std::move(path), type);
    }
    batch_.clear();
    queue_.PopAvailable(batch_, static_cast<size_t>(reader.Room()),
                        kInFlightPathBytes - std::min(held_bytes, kInFlightPathBytes));
    for (TMwdbStringQueue::QueuedPath& queued : batch_) {
      held_bytes += Submit(reader, std::move(queued.path), queued.type);
    }
    // Nothing is in flight when every file taken was judged from the cache.
    if (BatchedFile* finished = reader.NextFinished()) {
      held_bytes -= finished->path.size();
      Guarded([&] { ScanFinished(*finished); });
    }
    // The files still in flight count as queued: the reader closes them unjudged.
    if (StopOnSignal()) return;
  }
}

// Each round opens every file still leased without blocking; the last comes after the deadline,
// by when the kernel has broken every lease met during the walk.
void TScanWorker::ScanDeferred() {
  using namespace std::chrono_literals;
  auto pause = 10ms;
  while (!deferred_->Empty()) {
    std::this_thread::sleep_until(
        std::min(DeferredFiles::Clock::now() + pause, deferred_->Deadline() + 1ms));
    if (EscPressed() || StopSignalCaught() || StandardOutputLost()) {
      ScanAborted = true;
      return;
    }
    for (TMwdbStringQueue::QueuedPath& file : deferred_->TakeAll()) {
      Guarded([&] { ScanPlain(file.path, file.type); });
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

// A stop signal, or standard output lost, drops what is queued, as ESC does; the walker may be
// waiting for room.
bool TScanWorker::StopOnSignal() {
  if (!StopSignalCaught() && !StandardOutputLost()) return false;
  queue_.Cancel();
  return true;
}

size_t TScanWorker::Submit(TBatchReader& reader, std::string path, EntryType type) {
  TestHook("before-scan", path);
  bool judged = true;  // a file whose judging threw is counted as an error, not read
  Guarded([&] { judged = JudgedFromCache(path, type); });
  if (judged) return 0;
  const size_t bytes = path.size();
  reader.Submit(std::move(path), type);
  return bytes;
}

// A file unchanged since the last run is judged by the fingerprint the cache holds, unopened,
// when that alone clears it; one that the fingerprint points at a signature for (or at an
// archive to look into) is opened and read as any other, so that its digest and any action rest
// on the file opened.
bool TScanWorker::JudgedFromCache(const std::string& path, EntryType type) {
  const CachedFingerprint* cached = memory_.Recall(path, type);
  if (cached == nullptr || !ClearedBy(cached->Fingerprint())) return false;
  memory_.Keep(*cached);
  CountScanned(cached->key.size);
  ReportAll(path, " : OK");
  return true;
}

bool TScanWorker::ClearedBy(const FileFingerprint& fingerprint) const {
  if (Settings.Archives && MayBeArchive(fingerprint)) return false;
  if (Settings.MaxHeuristics) return LooseMatch(fingerprint) == nullptr;
  const TMwdbBucket* bucket = db_.FindBucket(fingerprint.Prefix, fingerprint.Size,
                                             fingerprint.HeadHash, fingerprint.TailHash);
  return bucket == nullptr || bucket->Count() == 0;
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
  if (JudgedFromCache(path, type)) return;
  ScanPlain(path, type);
}

// A file whose lease is being broken waits with the others put aside, not in this worker.
void TScanWorker::ScanPlain(const std::string& path, EntryType type) {
  ReadOnlyFile file;
  FileStatus status;
  FileFingerprint fingerprint;
  const OpenOutcome opened = file.OpenRegular(path, type, status);
  if (opened == OpenOutcome::Busy && deferred_ != nullptr && deferred_->Put(path, type)) return;
  if (!TakeFingerprint(path, opened, file, status, fingerprint)) {
    ++counters_.Errors;
    ReportAll(path, " : READ-ERROR");
    return;
  }
  memory_.Remember(path, status, fingerprint);
  TestHook("after-fingerprint", path);
  const ArchiveFinding archive = ScanMembers(path, status, fingerprint, file);
  if (Settings.MaxHeuristics) file.Close();
  if (const TMwdbBucket* bucket = FindBucket(path, status.identity, fingerprint)) {
    JudgeByDigest(path, status, *bucket, std::move(file));
  }
  ActOnArchive(path, status.identity, archive, file);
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
  memory_.Remember(batched.path, batched.status, batched.fingerprint);
  TestHook("after-fingerprint", batched.path);
  const FileStatus& status = batched.status;
  // A file left to the reader is closed in its ring, a system call spared: it is taken only to be
  // read further, as an archive or for its digest.
  const bool walked = Settings.Archives && MayBeArchive(batched.fingerprint);
  ReadOnlyFile file = walked ? batched.TakeFile() : ReadOnlyFile();
  const ArchiveFinding archive = ScanMembers(batched.path, status, batched.fingerprint, file);
  if (const TMwdbBucket* bucket = FindBucket(batched.path, status.identity, batched.fingerprint)) {
    JudgeByDigest(batched.path, status, *bucket, walked ? std::move(file) : batched.TakeFile());
  }
  ActOnArchive(batched.path, status.identity, archive, file);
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
  if (const Finding finding = Judge(DisplayPath(path), bucket, sha1); finding.entry) {
    Act(path, status.identity, *finding.entry, finding.kind);
  }
}

TScanWorker::Finding TScanWorker::Judge(const std::string& printed, const TMwdbBucket& bucket,
                                        const std::string& sha1) {
  if (const TMwdbEntry* entry = bucket.FindExact(sha1)) {
    ++counters_.ExactMatches;
    PrintLine(Concat({printed, " : ", DisplayName(*entry)}));
    return {entry, MatchKind::Exact};
  }
  if (const TMwdbEntry* marker = bucket.FindBySha1(sha1); marker && marker->IsFalsePositive()) {
    if (Settings.Debug) PrintLine(Concat({printed, " : [FP] ", DisplayName(*marker)}));
    return {};
  }
  if (const TMwdbEntry* entry = Settings.Heuristics ? bucket.FirstDetection() : nullptr) {
    ++counters_.Variants;
    PrintLine(Concat({printed, " : Variant of ", DisplayName(*entry)}));
    return {entry, MatchKind::Variant};
  }
  ReportAllPrinted(printed, " : OK");
  return {};
}

// Opening first spares the separate size probe on every readable file; the probe runs only to
// tell an entry that exists but is not opened (not a regular file, or refused) and counts as
// scanned from one that is gone.
bool TScanWorker::TakeFingerprint(const std::string& path, OpenOutcome opened, ReadOnlyFile& file,
                                  FileStatus& status, FileFingerprint& fingerprint) {
  if (opened == OpenOutcome::Opened) {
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
  if (const TMwdbEntry* entry = LooseMatch(fingerprint)) {
    ++counters_.ExactMatches;
    PrintLine(Concat({DisplayPath(path), " : ", DisplayName(*entry), " (maxheur)"}));
    Act(path, identity, *entry, MatchKind::Exact);
    return;
  }
  ReportAll(path, " : OK");
}

const TMwdbEntry* TScanWorker::LooseMatch(const FileFingerprint& fingerprint) const {
  for (const TMwdbEntry* entry : db_.FindLoose(fingerprint.Size, fingerprint.Prefix)) {
    if (entry->IsFalsePositive()) continue;
    if (entry->HeadHash() == fingerprint.HeadHash || entry->TailHash() == fingerprint.TailHash) {
      return entry;
    }
  }
  return nullptr;
}

void TScanWorker::Act(const std::string& path, const FileIdentity& identity,
                      const TMwdbEntry& entry, MatchKind kind) {
  TestHook("before-action", path);
  QuarantineAction(path, identity, entry.Name(), kind, counters_);
}

// The walk runs through the archive library's C code, which no exception may cross: the first
// one is kept, the rest of the walk prints nothing, and it is thrown once the walk is over.
class TScanWorker::MemberVerdicts final : public ArchiveVisitor {
 public:
  MemberVerdicts(TScanWorker& worker, const std::string& path) : worker_(worker), path_(path) {}

  bool WantsSize(int64_t size) const override { return worker_.db_.HasSize(size); }
  int64_t LargestSize() const override { return worker_.db_.LargestSize(); }
  // The loose index looks at the size and the prefix only.
  bool WantsHead(uint32_t prefix, uint64_t head_hash) const override {
    return Settings.MaxHeuristics ? worker_.db_.HasPrefix(prefix)
                                  : worker_.db_.HasHead(prefix, head_hash);
  }

  void Read(std::span<const std::string> names, const FileFingerprint& fingerprint,
            const std::string& sha1) override {
    Guard([&] {
      const Finding finding =
          worker_.JudgeMember(MemberDisplayName(path_, names), fingerprint, sha1);
      // The first finding decides the action, unless an exact match follows a variant.
      const bool better = finding_.kind == MatchKind::Variant && finding.kind == MatchKind::Exact;
      if (finding.entry && (!finding_.entry || better)) finding_ = finding;
    });
  }

  void Skipped(std::span<const std::string> names) override {
    if (Settings.Mode != OutputMode::ReportAll) return;
    Guard([&] { ReportAllPrinted(MemberDisplayName(path_, names), " : OK"); });
  }

  void Failed(std::span<const std::string> names, std::string_view reason) override {
    ++worker_.counters_.Errors;
    if (!Settings.ShowErrors) return;
    Guard([&] {
      PrintLine(Concat({"  [!] archive error: ", MemberDisplayName(path_, names), " : ",
                        DisplayText(std::string(reason))}));
    });
  }

  /// The finding to act on, after rethrowing what a printed line threw.
  Finding Result() const {
    if (error_) std::rethrow_exception(error_);
    return finding_;
  }

 private:
  template <typename Print>
  void Guard(Print print) {
    if (error_) return;
    try {
      print();
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  TScanWorker& worker_;
  const std::string& path_;
  Finding finding_;
  std::exception_ptr error_;
};

TScanWorker::ArchiveFinding TScanWorker::ScanMembers(const std::string& path,
                                                     const FileStatus& status,
                                                     const FileFingerprint& fingerprint,
                                                     const ReadOnlyFile& file) {
  if (!Settings.Archives || !MayBeArchive(fingerprint)) return {};
  MemberVerdicts verdicts(*this, path);
  WalkArchive(FileArchiveInput(file, status.size), verdicts);
  return {verdicts.Result(), counters_.ExactMatches + counters_.Variants};
}

TScanWorker::Finding TScanWorker::JudgeMember(const std::string& printed,
                                              const FileFingerprint& fingerprint,
                                              const std::string& sha1) {
  if (Settings.MaxHeuristics) {
    if (const TMwdbEntry* entry = LooseMatch(fingerprint)) {
      ++counters_.ExactMatches;
      PrintLine(Concat({printed, " : ", DisplayName(*entry), " (maxheur)"}));
      return {entry, MatchKind::Exact};
    }
    ReportAllPrinted(printed, " : OK");
    return {};
  }
  const TMwdbBucket* bucket = db_.FindBucket(fingerprint.Prefix, fingerprint.Size,
                                             fingerprint.HeadHash, fingerprint.TailHash);
  if (bucket == nullptr || bucket->Count() == 0) {
    ReportAllPrinted(printed, " : OK");
    return {};
  }
  ++counters_.PrekeyHits;
  return Judge(printed, *bucket, sha1);
}

// The archive as a whole, by the identity it was scanned with; not again when its own verdict
// acted on it already.
void TScanWorker::ActOnArchive(const std::string& path, const FileIdentity& identity,
                               const ArchiveFinding& archive, ReadOnlyFile& file) {
  if (!archive.finding.entry) return;
  if (counters_.ExactMatches + counters_.Variants != archive.found_before) return;
  file.Close();
  Act(path, identity, *archive.finding.entry, archive.finding.kind);
}
