#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/file_io.h"
#include "mwdb/fingerprint.h"

/// Whether this system lets a worker batch its file I/O with TBatchReader: false where the kernel
/// has no such interface or refuses it, and whenever the environment variable QUOLM_NO_IO_URING
/// is set and not empty (which forces the plain path). The system is probed once; thread-safe.
bool BatchIoAvailable();

/// One file a TBatchReader is done with: what opening it without following a link, its status
/// from that handle and ComputeFingerprint would have found, field for field.
struct BatchedFile {
  std::string path;
  /// What the listing told of the entry, as submitted.
  EntryType type = EntryType::Regular;
  /// Opened for reading; status and fingerprint are the opened file's. False for an entry that was
  /// neither Regular nor GuardedRegular, a path too long for one system call, one that could not be
  /// opened (gone, refused) and one that is no regular file (a link, pipe or device swapped in,
  /// never opened for reading): those are for the plain path to look at.
  bool opened = false;
  FileStatus status;
  /// ComputeFingerprint's result (Valid false where it returns false).
  FileFingerprint fingerprint;

  /// The opened file, for the caller to read further (a whole-file digest); the reader closes
  /// it otherwise. Not open when the file was not opened or was taken already.
  ReadOnlyFile TakeFile() {
    return ReadOnlyFile(std::exchange(descriptor_, -1), std::exchange(uncached_from_, -1));
  }

 private:
  friend class TBatchReader;
  int descriptor_ = -1;
  int64_t uncached_from_ = -1;  // as ReadOnlyFile keeps it
};

/// Keeps up to depth files of one worker in flight in a ring of the kernel: per file a lookup,
/// its status and, for a regular file, an open for reading of the file found (a GuardedRegular
/// entry is opened for reading at once instead) and, unless it is empty, head and tail reads,
/// without a system call per file. Files come back in the order
/// they were submitted. Linux only, where BatchIoAvailable (never ready on Windows). Not
/// thread-safe: one reader per worker thread. Every file in flight holds a descriptor (two
/// for a moment), so depth times the number of readers must stay well below the descriptor
/// limit.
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

  /// Starts on the entry at path (taken over) of the given type; only while Room is above 0. Only a
  /// Regular or GuardedRegular entry is opened (any other comes back unopened in its turn). The
  /// requests go to the kernel with the next NextFinished that has to wait.
  void Submit(std::string path, EntryType type);

  /// The oldest submitted file, once finished (waiting for it as needed); nullptr when idle.
  /// Valid until the next Submit or NextFinished, which closes the file unless TakeFile took
  /// it. Throws std::system_error when the ring fails.
  BatchedFile* NextFinished();

 private:
  struct Ring;
  std::unique_ptr<Ring> ring_;
};
