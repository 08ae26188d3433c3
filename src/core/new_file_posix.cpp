/*
 * Creates files with POSIX calls that never reuse an existing entry, then writes, flushes and
 * closes them. Create and CreateIn share CreateAt, which sets handle_; Write, Flush and Commit
 * then use that descriptor.
 */
#include "core/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace {

CreateOutcome CreateAt(int directory, const std::string& name, mode_t mode, intptr_t& handle) {
  int fd;
  do {
    // O_EXCL with O_NOFOLLOW makes any existing entry, a dangling link included, fail with EEXIST
    // instead of being opened or followed.
    fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode);
  } while (fd < 0 && errno == EINTR);
  // A failed create stores -1, so the destructor has nothing to close.
  handle = fd;
  if (fd >= 0) return CreateOutcome::Created;
  return errno == EEXIST ? CreateOutcome::NameTaken : CreateOutcome::Failed;
}

}  // namespace

NewFile::~NewFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

CreateOutcome NewFile::Create(const std::string& path) {
  return CreateAt(AT_FDCWD, path, 0666, handle_);
}

CreateOutcome NewFile::CreateIn(const PinnedDirectory& directory, const std::string& name) {
  return CreateAt(static_cast<int>(directory.Handle()), name, 0600, handle_);
}

bool NewFile::Write(const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = write(static_cast<int>(handle_), bytes, length);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin for ever.
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

bool NewFile::Flush() { return fsync(static_cast<int>(handle_)) == 0; }

bool NewFile::Close() { return close(static_cast<int>(std::exchange(handle_, -1))) == 0; }

bool NewFile::Commit() {
  const bool flushed = Flush();
  // Close runs even when Flush fails, so the descriptor is always released.
  return Close() && flushed;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

std::string LastSystemError() { return std::generic_category().message(errno); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }
