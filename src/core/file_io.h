#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

/// What identifies a file independently of its path (device and inode on Linux).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// Status taken from an open handle.
struct FileStatus {
  int64_t size = 0;
  bool regular = false;
  FileIdentity identity;
  uint32_t owner = 0;        ///< the owner's user id (Linux; 0 on Windows)
  uint32_t permissions = 0;  ///< the permission bits (Linux; 0 on Windows)
  int64_t modified_ns = 0;   ///< the modification time, ns since 1970 (Linux; 0 on Windows)
  int64_t changed_ns = 0;    ///< the status-change time, ns since 1970 (Linux; 0 on Windows)
};

/// Why a process running with root's effective user id must not rely on what has this status:
/// another user owns it, or group or others may write to it. Empty when it may be relied on, and
/// always for any other user (and on Windows, which has no such check).
std::string RootTrustProblem(const FileStatus& status);
/// What the directory listing told of an entry that is not a directory: a regular file; a
/// regular file that nobody but root and the running user can have replaced since (its
/// directory, and every one on its path, lets nobody else replace entries); a symbolic link or
/// an entry it could not type, to be looked up when it is opened; or a named pipe, socket or
/// device, which is never opened.
enum class EntryType : uint8_t { Regular, GuardedRegular, Unresolved, Special };

/// How OpenRegular ended: opened; not opened (gone, refused, not a regular file); or not opened
/// yet because a lease on the file is being broken (Linux), to be tried again a little later.
enum class OpenOutcome : uint8_t { Opened, Failed, Busy };

/// A file opened read-only without denying other readers or writers. Opening never blocks
/// (a named pipe without writer opens at once, a leased file is refused at once) and never makes
/// a terminal the controlling one; on Linux it leaves the file's access time as it was wherever
/// the kernel allows (as root, or the file's owner).
/// Move-only; closes on destruction.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  /// Takes over a handle the caller opened read-only (-1 for none); closes it on destruction.
  /// uncached_from: where the caller's reads of it first found data the page cache did not hold
  /// (-1: nowhere), as ReadAt keeps it.
  explicit ReadOnlyFile(intptr_t handle, int64_t uncached_from = -1)
      : handle_(handle), uncached_from_(uncached_from) {}
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  /// Opens path (symbolic links followed); false when it cannot be opened.
  bool Open(const std::string& path);

  /// Opens path for reading only when it is a regular file (at any length on Linux) and takes
  /// its status: a Regular entry is looked up for its status first, without following a link
  /// (one swapped in is then looked up as an Unresolved entry), and opened only as the regular
  /// file found; a GuardedRegular one is opened by name, without following a link; an
  /// Unresolved one is looked up first, links followed; a Special one is never opened. A
  /// GuardedRegular entry is opened at once only when its status, taken by name, is a regular
  /// file's, and kept only when the open file is that one (a device or pipe mounted over it is
  /// never opened).
  OpenOutcome OpenRegular(const std::string& path, EntryType type, FileStatus& status);

  bool IsOpen() const { return handle_ >= 0; }
  void Close();

  /// Size, kind and identity of the open file; false on failure.
  bool Status(FileStatus& status) const;

  /// Reads up to length bytes at offset, retrying short reads until length bytes or the end
  /// of the file; returns the count read, or -1 on a read error. On Linux, what the page cache
  /// did not hold before is dropped from it again when the file is closed (from the first such
  /// offset to the end), so that a scan leaves the cache as it found it.
  int64_t ReadAt(int64_t offset, void* buffer, size_t length) const;

  /// length bytes of the file from offset (a multiple of the page size) as private, writable
  /// memory of room bytes (a multiple of the page size; the rest zero) at an address that is a
  /// multiple of alignment (a power of two, at least the page size): pages come from the page
  /// cache as they are touched, without a copy, and only those written are copied. Null where the system cannot (always on
  /// Windows). Freed with FreePages(block, room).
  void* MapCopy(int64_t offset, size_t length, size_t room, size_t alignment) const;

  /// Tells the system the whole file will be read once from start to end.
  void AdviseSequential() const;
  /// Marks the file as the program's own data (its database), read from start to end: read
  /// ahead, and cached as any program's data is, rather than left uncached like a scanned file.
  void ReadAsOwnData();

 private:
  intptr_t handle_ = -1;
  mutable int64_t uncached_from_ = -1;
};

/// Status of any handle this process holds open (a file's, a directory's); false on failure.
bool HandleStatus(intptr_t handle, FileStatus& status);

/// Status of the entry at path (at any length on Linux), symbolic links followed, without opening
/// it for reading (so a file whose content may not be read still tells its size); false when it
/// cannot be looked up.
bool ProbeFile(const std::string& path, FileStatus& status);

/// How long after an open first met a lease on a file the system has surely broken it: Linux's
/// lease-break time (/proc/sys/fs/lease-break-time, 45 s unless set otherwise) and 2 s; zero
/// where opens never meet leases.
std::chrono::milliseconds LeaseBreakWait();

/// Raises the process's limit of open files to the most it may have (nothing where the system
/// sets no such limit).
void RaiseOpenFileLimit();

/// How many more files this process may hold open at once: its limit less the descriptors open
/// now (a large number where the system sets no small limit).
int64_t FreeDescriptors();
