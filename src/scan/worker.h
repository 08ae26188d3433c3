#pragma once

#include <string>

#include "app/settings.h"
#include "scan/thread.h"

class TMwdbDB;
class TMwdbStringQueue;
struct FileFingerprint;

/// A worker thread: pops paths until the queue is closed and drained, scanning each.
/// Counters are written on the worker's thread only; read them after Join.
class TScanWorker {
 public:
  /// A suspended worker over the run's database and queue, neither of which it owns.
  TScanWorker(const TMwdbDB& db, TMwdbStringQueue& queue);
  ~TScanWorker();  // joins if still running
  TScanWorker(const TScanWorker&) = delete;
  TScanWorker& operator=(const TScanWorker&) = delete;

  /// Starts the thread with a 4 MiB stack; nothing runs before this call.
  void Start();
  /// Waits for the thread to end (the queue closed and drained, or cancelled).
  void Join();

  /// This worker's counts; stable once Join has returned.
  const ScanCounters& Counters() const { return counters_; }

  /// The verdict of one file, printed and counted (exposed for tests).
  void ScanFile(const std::string& path);

 private:
  void Execute();
  /// Counts the file as scanned when it exists; false when it cannot be fingerprinted.
  bool TakeFingerprint(const std::string& path, FileFingerprint& fingerprint);
  void CountScanned(int64_t size);
  void ScanFileMaxHeur(const std::string& path, const FileFingerprint& fingerprint);

  const TMwdbDB& db_;
  TMwdbStringQueue& queue_;
  ScanCounters counters_;
  WorkerThread thread_;
};
