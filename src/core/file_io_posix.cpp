#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/file_io.h"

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

void ReadOnlyFile::Close() {
  if (handle_ >= 0) {
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

bool ReadOnlyFile::Status(FileStatus& status) const {
  struct stat info;
  if (handle_ < 0 || fstat(static_cast<int>(handle_), &info) != 0) return false;
  status.size = info.st_size;
  status.regular = S_ISREG(info.st_mode);
  status.identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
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

bool ProbeFile(const std::string& path, FileStatus& status) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  status.size = info.st_size;
  status.regular = S_ISREG(info.st_mode);
  status.identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
}
