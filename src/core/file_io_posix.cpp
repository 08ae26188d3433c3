#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/file_io.h"
#include "core/posix_files.h"
#include "core/test_hook.h"

namespace {

// Opened for reading at once: no link followed, no wait for a writer or a lease, no controlling
// terminal.
constexpr int kDirectReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

FileStatus StatusOf(const struct stat& info) {
  FileStatus status;
  status.size = info.st_size;
  status.regular = S_ISREG(info.st_mode);
  status.identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  status.owner = info.st_uid;
  status.permissions = info.st_mode & 07777;
  status.modified_ns = Nanoseconds(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  status.changed_ns = Nanoseconds(info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
  return status;
}

// The descriptor when it is a regular file (and, unless expected is all zero, that one), its
// status taken; closed and -1 otherwise (errno ELOOP for a symbolic link).
int KeepIfRegular(int descriptor, FileStatus& status, const FileIdentity& expected = {}) {
  struct stat info;
  if (descriptor < 0) return -1;
  const bool described = fstat(descriptor, &info) == 0;
  if (described && S_ISREG(info.st_mode) &&
      (expected == FileIdentity{} || StatusOf(info).identity == expected)) {
    status = StatusOf(info);
    return descriptor;
  }
  close(descriptor);
  errno = described && S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
  return -1;
}

// Where /proc is not mounted: the name opened again, no link followed, and kept only when it is
// still the file that was looked up. A pipe put there meanwhile is then opened, without
// blocking, and closed unread.
int OpenByNameAgain(const std::string& path, int found, uint32_t owner) {
  const int descriptor = OpenPath(path, kDirectReadFlags | NoAccessTimeFlag(owner));
  struct stat opened;
  struct stat looked_up;
  if (descriptor < 0) return -1;
  if (fstat(descriptor, &opened) == 0 && fstat(found, &looked_up) == 0 &&
      opened.st_dev == looked_up.st_dev && opened.st_ino == looked_up.st_ino) {
    return descriptor;
  }
  close(descriptor);
  errno = ENOENT;
  return -1;
}

// Only a status lookup (O_PATH) opens what the name leads to; what is opened for reading is the
// regular file that lookup found, never a device or pipe put there meanwhile. lookup_flags:
// O_NOFOLLOW, or 0 to follow links.
int OpenResolved(const std::string& path, int lookup_flags, FileStatus& status) {
  const int found = KeepIfRegular(OpenPath(path, O_PATH | lookup_flags), status);
  if (found < 0) return -1;
  int descriptor = ReopenForReading(found, status.owner);
  if (descriptor < 0 && errno == ENOENT && lookup_flags == O_NOFOLLOW) {
    descriptor = OpenByNameAgain(path, found, status.owner);
  }
  const int error = errno;
  close(found);
  errno = error;
  return descriptor;
}

// The page cache is left as the scan found it: a read first takes only what the cache holds
// (RWF_NOWAIT); where it would have to wait for the disk, the file is read as always (its
// read-ahead included) and, once closed, dropped from the cache from that offset on. Cheaper
// than reading uncached (RWF_DONTCACHE), which drops each page as soon as it is read, so that
// the tail of a small file is read from the disk once more. Where the file system refuses
// RWF_NOWAIT the read is an ordinary one, and what it brings into the cache stays there.
// The program's own data is read and cached as any program's is.
constexpr int64_t kNeverDropped = INT64_MAX;

ssize_t ReadCachedFirst(int descriptor, char* buffer, size_t length, int64_t offset,
                        int64_t& uncached_from) {
  iovec part{buffer, length};
  if (uncached_from < 0) {
    const ssize_t count = preadv2(descriptor, &part, 1, offset, RWF_NOWAIT);
    if (count >= 0 || (errno != EAGAIN && errno != EOPNOTSUPP)) return count;
    if (errno == EAGAIN) uncached_from = offset;
  }
  return pread(descriptor, buffer, length, offset);
}

// The advice drops only whole pages: the one the offset falls in counts from its start.
void DropFromCache(int descriptor, int64_t uncached_from) {
  static const int64_t page = sysconf(_SC_PAGESIZE);
  if (uncached_from < 0 || uncached_from == kNeverDropped) return;
  posix_fadvise(descriptor, uncached_from - uncached_from % page, 0, POSIX_FADV_DONTNEED);
}

// False when the flag was cleared already.
bool ClearNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 &&
         fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Only root or the running user can have put something else there since the listing, but a
// device or pipe mounted over the name must not be woken even so: the entry's status, taken by
// name without following a link, must be a regular file's before it is opened at once (without
// the lookup's reopen through /proc), and the file opened must be that one.
int OpenGuarded(const std::string& path, FileStatus& status) {
  struct stat info;
  if (!StatPath(path, info, AT_SYMLINK_NOFOLLOW)) return -1;
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  const FileIdentity listed = StatusOf(info).identity;
  TestHook("before-direct-open", path);
  const int descriptor =
      KeepIfRegular(OpenPath(path, kDirectReadFlags | NoAccessTimeFlag(info.st_uid)), status, listed);
  if (descriptor >= 0) KeepAccessTime(descriptor, status.owner);
  return descriptor;
}

// A link put in place of a Regular or GuardedRegular entry since the listing is looked up as an
// Unresolved one.
int OpenByType(const std::string& path, EntryType type, FileStatus& status) {
  if (type == EntryType::Regular || type == EntryType::GuardedRegular) {
    const int descriptor = type == EntryType::Regular ? OpenResolved(path, O_NOFOLLOW, status)
                                                      : OpenGuarded(path, status);
    if (descriptor >= 0 || errno != ELOOP) return descriptor;
  }
  return OpenResolved(path, 0, status);
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() { Close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      uncached_from_(std::exchange(other.uncached_from_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    uncached_from_ = std::exchange(other.uncached_from_, -1);
  }
  return *this;
}

bool ReadOnlyFile::Open(const std::string& path) {
  Close();
  // O_NONBLOCK: a named pipe without writer must not hang a worker; regular files ignore it.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  handle_ = fd;
  return fd >= 0;
}

OpenOutcome ReadOnlyFile::OpenRegular(const std::string& path, EntryType type,
                                      FileStatus& status) {
  Close();
  if (type == EntryType::Special) return OpenOutcome::Failed;
  handle_ = OpenByType(path, type, status);
  if (handle_ >= 0) return OpenOutcome::Opened;
  return errno == EWOULDBLOCK ? OpenOutcome::Busy : OpenOutcome::Failed;
}

void ReadOnlyFile::Close() {
  if (handle_ >= 0) {
    DropFromCache(static_cast<int>(handle_), std::exchange(uncached_from_, -1));
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

int64_t ReadOnlyFile::ReadAt(int64_t offset, void* buffer, size_t length) const {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const int64_t at = offset + static_cast<int64_t>(done);
    ssize_t count = ReadCachedFirst(static_cast<int>(handle_), bytes + done, length - done, at,
                                    uncached_from_);
    if (count < 0 && errno == EINTR) continue;
    // Opened without blocking: some file systems then refuse, rather than wait for, a read
    // that must go to the disk. The file is known to be regular by now.
    if (count < 0 && errno == EAGAIN && ClearNonBlocking(static_cast<int>(handle_))) continue;
    if (count < 0) return -1;
    if (count == 0) break;
    done += static_cast<size_t>(count);
  }
  return static_cast<int64_t>(done);
}

// The block is carved out of a reservation large enough to align it; the file's pages are
// mapped over its start and anonymous ones over the rest, since a page of a file mapping wholly
// past the file's end faults when touched.
void* ReadOnlyFile::MapCopy(int64_t offset, size_t length, size_t room, size_t alignment) const {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (handle_ < 0 || offset < 0 || offset % static_cast<int64_t>(page) != 0 || length == 0 ||
      length > room || room % page != 0 || alignment < page || alignment % page != 0) {
    return nullptr;
  }
  const size_t reserved = room + alignment;
  void* reservation = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reservation == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(reservation);
  char* const block = static_cast<char*>(reservation) + (alignment - start % alignment) % alignment;
  const size_t mapped = (length + page - 1) / page * page;
  const bool made =
      mmap(block, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
           static_cast<int>(handle_), offset) != MAP_FAILED &&
      (mapped >= room || mmap(block + mapped, room - mapped, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED);
  if (!made) {
    munmap(reservation, reserved);
    return nullptr;
  }
  const size_t before = static_cast<size_t>(block - static_cast<char*>(reservation));
  if (before > 0) munmap(reservation, before);
  if (reserved - before - room > 0) munmap(block + room, reserved - before - room);
  return block;
}

void ReadOnlyFile::AdviseSequential() const {
  if (handle_ >= 0) posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void ReadOnlyFile::ReadAsOwnData() {
  if (handle_ < 0) return;
  posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
  uncached_from_ = kNeverDropped;
}

bool HandleStatus(intptr_t handle, FileStatus& status) {
  struct stat info;
  if (fstat(static_cast<int>(handle), &info) != 0) return false;
  status = StatusOf(info);
  return true;
}

bool ProbeFile(const std::string& path, FileStatus& status) {
  struct stat info;
  if (!StatPath(path, info)) return false;
  status = StatusOf(info);
  return true;
}

std::string RootTrustProblem(const FileStatus& status) {
  if (geteuid() != 0) return {};
  if (status.owner != 0) return "owned by uid " + std::to_string(status.owner) + ", not root";
  if ((status.permissions & (S_IWGRP | S_IWOTH)) == 0) return {};
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions));
  return std::string("writable by group or others (mode ") + mode + ")";
}

// The kernel counts the break time from the open that started the break; the margin covers its
// timer's granularity and the rounds in which files put aside are tried again.
std::chrono::milliseconds LeaseBreakWait() {
  constexpr std::chrono::milliseconds kMargin(2000);
  constexpr long kDefaultSeconds = 45;
  long seconds = kDefaultSeconds;
  if (FILE* setting = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
    if (std::fscanf(setting, "%ld", &seconds) != 1 || seconds < 0) seconds = kDefaultSeconds;
    std::fclose(setting);
  }
  return std::chrono::seconds(seconds) + kMargin;
}

// Each level of a deep tree that the walk keeps open, and each worker, holds a descriptor; the
// soft limit (often 1,024) is a default, not a decision of the user's.
void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Past a few thousand the count makes no difference to anyone sharing them out: the descriptors
// open are counted only below that.
int64_t FreeDescriptors() {
  constexpr int64_t kCounted = 4096;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const int64_t most = limit.rlim_cur == RLIM_INFINITY
                           ? INT64_MAX
                           : static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT64_MAX));
  int64_t open_now = 0;
  for (int descriptor = 0; descriptor < std::min(most, kCounted); ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0) ++open_now;
  }
  return most - open_now;
}
