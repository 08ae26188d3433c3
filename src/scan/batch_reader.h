#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/file_io.h"
#include "mwdb/fingerprint.h"

/// Whether this system lets a worker batch its file I/O with TBatchReader: false where the kernel
/// has no such interface or refuses it, and whenever the environment variable QUOLM_NO_IO_URING
/// is set and not empty (which forces the plain path). The system is probed once; thread-safe.
bool BatchIoAvailable();

/// Whether the reader opens an entry straight away or only once a lookup by name found it regular.
enum class OpenPolicy {
  Open,           // whatever the entry is: opened without waiting, read only if regular
  OnlyIfRegular,  // anything else is only looked up (for links and entries of unknown kind)
};

/// One file a TBatchReader is done with: what the plain path (ReadOnlyFile::Open and Status,
/// ComputeFingerprint, ProbeFile on failure) would have found, field for field.
struct BatchedFile {
  std::string path;
  /// Opened for reading; status and fingerprint are the opened file's.
  bool opened = false;
  /// The entry exists: opened, or looked up by name (symbolic links followed), which is where
  /// status comes from when the file could not be or was not to be opened.
  bool found = false;
  FileStatus status;
  /// ComputeFingerprint's result (Valid false where it returns false).
  FileFingerprint fingerprint;

  /// The opened file, for the caller to read further (a whole-file digest); the reader closes
  /// it otherwise. Not open when the file was not opened or was taken already.
  ReadOnlyFile TakeFile() { return ReadOnlyFile(std::exchange(descriptor_, -1)); }

 private:
  friend class TBatchReader;
  int descriptor_ = -1;
};

/// Keeps up to depth files of one worker in flight in a ring of the kernel: per file open, status
/// from the opened file, and, for a regular non-empty file, head and tail reads, without a system
/// call per file. Files come back in the order they were submitted. Linux only, where
/// BatchIoAvailable. Not thread-safe: one reader per worker thread. Every file in flight holds a
/// descriptor, so depth times the number of readers must stay well below the descriptor limit.
class TBatchReader {
 public:
  /// A reader with its own ring; nothing else may be called unless IsReady.
  explicit TBatchReader(int depth);
  /// Waits for the requests still in flight and closes every file it holds.
  ~TBatchReader();
  TBatchReader(const TBatchReader&) = delete;
  TBatchReader& operator=(const TBatchReader&) = delete;

  /// False when the ring could not be set up (out of memory or locked-memory limit).
  bool IsReady() const;
  /// How many more files Submit takes now.
  int Room() const;
  /// True when no submitted file is left to come back from NextFinished.
  bool IsIdle() const;

  /// Starts on the file at path (taken over); only while Room is above 0. The requests go to the kernel
  /// with the next NextFinished that has to wait.
  void Submit(std::string path, OpenPolicy policy = OpenPolicy::Open);

  /// The oldest submitted file, once finished (waiting for it as needed); nullptr when idle.
  /// Valid until the next call, which closes the file unless TakeFile took it. Throws
  /// std::system_error when the ring fails.
  BatchedFile* NextFinished();

 private:
  struct Ring;
  std::unique_ptr<Ring> ring_;
};
