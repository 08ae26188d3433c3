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
  TScanWorker(const TMwdbDB& db, TMwdbStringQueue& queue);
  ~TScanWorker();
  TScanWorker(const TScanWorker&) = delete;
  TScanWorker& operator=(const TScanWorker&) = delete;

  /// Starts the thread with a 4 MiB stack.
  void Start();
  void Join();

  const ScanCounters& Counters() const { return counters_; }

  /// The verdict of one file, printed and counted (exposed for tests).
  void ScanFile(const std::string& path);

 private:
  void Execute();
  void ScanFileMaxHeur(const std::string& path, const FileFingerprint& fingerprint);

  const TMwdbDB& db_;
  TMwdbStringQueue& queue_;
  ScanCounters counters_;
  WorkerThread thread_;
};
