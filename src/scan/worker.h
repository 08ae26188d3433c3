#pragma once

#include <exception>
#include <string>
#include <vector>

#include "act/quarantine.h"
#include "core/run_settings.h"
#include "core/scan_counters.h"
#include "core/thread.h"
#include "mwdb/queue.h"
#include "scan/fingerprint_memory.h"

#include "core/file_io.h"

class DeferredFiles;
class TBatchReader;
class TMwdbBucket;
class TMwdbDB;
class TMwdbEntry;
struct BatchedFile;
struct FileFingerprint;
enum class MatchKind;

/// A worker thread: pops paths until the queue is closed and drained, scanning each.
/// Counters are written on the worker's thread only; read them after Join.
class TScanWorker {
 public:
  /// A suspended worker over the run's database and queue, neither of which it owns; a file it
  /// finds leased goes to deferred (not owned; with none, it is a file that could not be read).
  TScanWorker(const TMwdbDB& db, TMwdbStringQueue& queue, DeferredFiles* deferred = nullptr);
  ~TScanWorker();  // joins if still running
  TScanWorker(const TScanWorker&) = delete;
  TScanWorker& operator=(const TScanWorker&) = delete;

  /// Starts the thread with a 4 MiB stack; nothing runs before this call.
  void Start();
  /// Waits for the thread to end (the queue closed and drained, or cancelled).
  void Join();

  /// This worker's counts; stable once Join has returned.
  const ScanCounters& Counters() const { return counters_; }

  /// The error that ended this worker and must end the run (the log could not be written), or
  /// none; the worker cancelled the queue when it took it. Read after Join.
  std::exception_ptr FatalError() const { return fatal_error_; }

  /// What this worker judged, for the next run's cache (-cache); taken after Join.
  RememberedFiles& Remembered() { return memory_.Remembered(); }

  /// The verdict of one file, of the type its listing told, printed and counted (exposed for
  /// tests).
  void ScanFile(const std::string& path, EntryType type);

  /// On the calling thread, once the walk and the other workers are done: opens the files put
  /// aside in deferred again and again, a little longer apart each time, until each is scanned
  /// or its deadline has passed, or the scan is stopped (ESC, a stop signal, output lost).
  void ScanDeferred();

 private:
  void Execute();
  void ExecutePlain();
  /// Pops paths in batches and keeps them in flight in reader; throws std::system_error when the
  /// reader's ring fails.
  void ExecuteBatched(TBatchReader& reader);
  /// The bytes of path now held in flight: 0 when the file was judged without being opened.
  size_t Submit(TBatchReader& reader, std::string path, EntryType type);
  /// True when the file was judged (or failed) by the fingerprint the cache holds for it.
  bool JudgedFromCache(const std::string& path, EntryType type);
  /// Whether a fingerprint alone shows a file clean: it selects no bucket (no loose entry with
  /// -maxheur) and, with -arc, cannot be an archive's.
  bool ClearedBy(const FileFingerprint& fingerprint) const;
  /// True, with the queue cancelled, once a stop signal came or standard output was lost.
  bool StopOnSignal();
  template <typename Scan>
  void Guarded(Scan scan);
  /// ScanFile past its first stopping point.
  void ScanPlain(const std::string& path, EntryType type);
  /// The rest of ScanFile for a file the reader is done with.
  void ScanFinished(BatchedFile& batched);
  /// Opens the file if it is a regular one and counts it as scanned when it exists; false when
  /// it cannot be fingerprinted.
  bool TakeFingerprint(const std::string& path, OpenOutcome opened, ReadOnlyFile& file,
                       FileStatus& status, FileFingerprint& fingerprint);
  void CountScanned(int64_t size);
  /// The bucket a fingerprint selects, counted as a hit; nullptr once the file is judged already
  /// (clean, or by the loose index with -maxheur).
  const TMwdbBucket* FindBucket(const std::string& path, const FileIdentity& identity,
                                const FileFingerprint& fingerprint);
  /// Judges a file by its whole-file digest, read through file (closed before any action).
  void JudgeByDigest(const std::string& path, const FileStatus& status, const TMwdbBucket& bucket,
                     ReadOnlyFile file);
  void ScanFileMaxHeur(const std::string& path, const FileIdentity& identity,
                       const FileFingerprint& fingerprint);
  void Act(const std::string& path, const FileIdentity& identity, const TMwdbEntry& entry,
           MatchKind kind);

  /// A finding to act on; none when entry is null.
  struct Finding {
    const TMwdbEntry* entry = nullptr;
    MatchKind kind{};
  };
  /// Prints and counts the verdict of a digest under a printed name; the finding, if any.
  Finding Judge(const std::string& printed, const TMwdbBucket& bucket, const std::string& sha1);
  /// The first loose entry that a fingerprint matches with -maxheur; null if none.
  const TMwdbEntry* LooseMatch(const FileFingerprint& fingerprint) const;

  // With -arc, the members of archives (archive_members.h): judged as the walk hands them over,
  // the archive acted on once it is closed, unless it was a finding itself.
  class MemberVerdicts;
  struct ArchiveFinding {
    Finding finding;
    int32_t found_before = 0;  // findings counted before the archive's own verdict
  };
  ArchiveFinding ScanMembers(const std::string& path, const FileStatus& status,
                             const FileFingerprint& fingerprint, const ReadOnlyFile& file);
  Finding JudgeMember(const std::string& printed, const FileFingerprint& fingerprint,
                      const std::string& sha1);
  void ActOnArchive(const std::string& path, const FileIdentity& identity,
                    const ArchiveFinding& archive, ReadOnlyFile& file);

  const TMwdbDB& db_;
  TMwdbStringQueue& queue_;
  DeferredFiles* deferred_;
  ScanCounters counters_;
  std::exception_ptr fatal_error_;
  std::vector<TMwdbStringQueue::QueuedPath> batch_;
  FingerprintMemory memory_;
  WorkerThread thread_;
};
