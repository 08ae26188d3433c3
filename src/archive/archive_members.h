#pragma once

// The members of zip and tar archives, judged as they stream out of the archive: nothing is
// written to disk and no member is held in memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/file_io.h"
#include "mwdb/fingerprint.h"

/// How far one outermost archive may lead the walk; past a bound the archive is an error.
struct ArchiveLimits {
  /// Archives inside the outermost one, one within the other.
  int32_t nesting = 3;
  /// Bytes the walk takes from the outermost archive and every archive in it, together,
  /// unpacked: members' data, headers, and data unpacked only to be skipped.
  int64_t archive_bytes = int64_t{1} << 30;
  /// Entries listed in the outermost archive and every archive in it, together (directories,
  /// links and damaged headers among them).
  int64_t entries = int64_t{1} << 18;
  /// Data of one member that is read.
  int64_t member_bytes = int64_t{256} << 20;
  /// Memory the xz streams of one walk may ask for, together (their dictionaries).
  int64_t xz_memory = int64_t{64} << 20;
  /// Bytes kept of a zip nested in another archive after its last member, to check its central
  /// directory against the members read: the directory and its end records must lie within
  /// them.
  int64_t zip_tail_bytes = int64_t{8} << 20;
};

/// Outermost archives walked at once, whatever the number of workers: each walk may hold the
/// memory its bounds allow, and a worker waits for a turn.
constexpr int kArchiveWalksAtOnce = 4;

/// Raw bytes of the outermost archive.
class ArchiveInput {
 public:
  virtual ~ArchiveInput() = default;
  virtual int64_t Size() const = 0;
  /// Like ReadOnlyFile::ReadAt: the count read, or -1 on failure.
  virtual int64_t ReadAt(int64_t offset, void* buffer, size_t length) const = 0;
};

/// What the walk tells of the members. A member is named by the chain of names from the
/// outermost archive down: the names of the nested archives it is in, then its own.
class ArchiveVisitor {
 public:
  virtual ~ArchiveVisitor() = default;
  /// True when a member of this size must be read whole (it can match a signature).
  virtual bool WantsSize(int64_t size) const = 0;
  /// The largest size WantsSize takes: a member whose data runs past it is not read further.
  virtual int64_t LargestSize() const = 0;
  /// False when no member whose first kFingerprintEdgeBytes bytes give this prefix and FNV-1a
  /// hash (a member at least that long) can match: it is not read further.
  virtual bool WantsHead(uint32_t prefix, uint64_t head_hash) const = 0;
  /// A member read whole: its fingerprint and SHA-1 (40 lower-case hex digits).
  virtual void Read(std::span<const std::string> names, const FileFingerprint& fingerprint,
                    const std::string& sha1) = 0;
  /// A member no signature can match, skipped unread or read only until that showed.
  virtual void Skipped(std::span<const std::string> names) = 0;
  /// An archive that was not walked to its end; names is empty for the outermost one.
  virtual void Failed(std::span<const std::string> names, std::string_view reason) = 0;
};

/// Totals of the archive walks of the run, for the benchmark.
struct ArchiveWalkCounts {
  int64_t archives = 0;
  int64_t members = 0;
  int64_t members_read = 0;
  int64_t bytes_read = 0;
};

/// True when a file of this fingerprint may be an archive the walk takes: a zip, gzip, bzip2 or
/// xz head, or a size that a plain tar can have. Costs a few compares; the walk itself decides.
bool MayBeArchive(const FileFingerprint& fingerprint);

/// Walks the members of the archive that input holds, nested archives included, telling the
/// visitor of each member with data. Nothing is told of a file that is no archive the walk takes
/// (a gzip stream that holds no tar, say). Reads no byte at or past input.Size().
void WalkArchive(const ArchiveInput& input, ArchiveVisitor& visitor,
                 const ArchiveLimits& limits = {});

/// Readies the process for archive walks; on the main thread, before any walk starts.
void PrepareArchiveWalks();

/// The run's totals so far (every walk adds to them as it ends).
ArchiveWalkCounts ArchiveCounts();

/// How a member is printed: the archive's path as DisplayPath prints it, then each name of the
/// chain after "//". In a member's name a run of "/" is printed as one and a leading "/" is
/// dropped, so that "//" only ever stands between an archive and what it holds.
std::string MemberDisplayName(const std::string& archive_path, std::span<const std::string> names);

/// The bytes of an open file, of the size its status told.
class FileArchiveInput final : public ArchiveInput {
 public:
  FileArchiveInput(const ReadOnlyFile& file, int64_t size) : file_(file), size_(size) {}
  int64_t Size() const override { return size_; }
  int64_t ReadAt(int64_t offset, void* buffer, size_t length) const override {
    return file_.ReadAt(offset, buffer, length);
  }

 private:
  const ReadOnlyFile& file_;
  int64_t size_;
};
