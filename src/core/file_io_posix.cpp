#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/file_io.h"
#include "core/posix_files.h"

namespace {

// Opened for reading at once: no link followed, no wait for a writer, no controlling terminal.
constexpr int kDirectReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

FileStatus StatusOf(const struct stat& info) {
  FileStatus status;
  status.size = info.st_size;
  status.regular = S_ISREG(info.st_mode);
  status.identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  status.owner = info.st_uid;
  status.permissions = info.st_mode & 07777;
  return status;
}

// The descriptor when it is a regular file, its status taken; closed and -1 otherwise (errno
// ELOOP for a symbolic link).
int KeepIfRegular(int descriptor, FileStatus& status) {
  struct stat info;
  if (descriptor < 0) return -1;
  const bool described = fstat(descriptor, &info) == 0;
  if (described && S_ISREG(info.st_mode)) {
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
int OpenByNameAgain(const std::string& path, int found) {
  const int descriptor = OpenPath(path, kDirectReadFlags);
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
  int descriptor = ReopenForReading(found);
  if (descriptor < 0 && errno == ENOENT && lookup_flags == O_NOFOLLOW) {
    descriptor = OpenByNameAgain(path, found);
  }
  close(found);
  return descriptor;
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() { Close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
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

bool ReadOnlyFile::OpenRegular(const std::string& path, EntryType type, FileStatus& status) {
  Close();
  if (type == EntryType::Special) return false;
  // A link put in place of a Regular entry since the listing is looked up as an Unresolved one.
  if (type == EntryType::Regular) {
    handle_ = OpenResolved(path, O_NOFOLLOW, status);
    if (handle_ >= 0 || errno != ELOOP) return handle_ >= 0;
  }
  // Only root or the running user can have put something else there: the listing still holds,
  // and the lookup's second open and close are spared. O_NONBLOCK all the same.
  if (type == EntryType::GuardedRegular) {
    handle_ = KeepIfRegular(OpenPath(path, kDirectReadFlags), status);
    if (handle_ >= 0 || errno != ELOOP) return handle_ >= 0;
  }
  handle_ = OpenResolved(path, 0, status);
  return handle_ >= 0;
}

void ReadOnlyFile::Close() {
  if (handle_ >= 0) {
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

int64_t ReadOnlyFile::ReadAt(int64_t offset, void* buffer, size_t length) const {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t count = pread(static_cast<int>(handle_), bytes + done, length - done,
                          static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    if (count == 0) break;
    done += static_cast<size_t>(count);
  }
  return static_cast<int64_t>(done);
}

void ReadOnlyFile::AdviseSequential() const {
  if (handle_ >= 0) posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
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
