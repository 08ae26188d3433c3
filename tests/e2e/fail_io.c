// Makes one kind of file call fail with EIO for the files under one directory, for the
// whole-program tests of failures that a real system gives only on broken hardware. Loaded into
// the scanner with LD_PRELOAD by those tests alone.
//
// QUOLM_FAIL_UNDER names the directory (absolute, as the kernel shows open files).
// QUOLM_FAIL_CALL names the call:
//   flush           fsync and fdatasync fail (the data may or may not be on the disk);
//   close           close fails after closing, as Linux's close does after a failed write-back;
//   read:FIRST-END  pread (and preadv2) fails when the bytes it asks for touch FIRST to END - 1, like a bad
//                   stretch of the disk under the file;
//   short:SIZE      pread finds the end of a file after SIZE bytes, whatever its status says,
//                   like a file of the kernel's that reports more than it holds;
//   list            a directory's listing gives its first few entries, then fails;
//   opendir         a directory in one under it cannot be opened (openat with O_DIRECTORY);
//   nowait          a ring read of a file opened O_NONBLOCK fails with EAGAIN instead of waiting
//                   for the disk, as on file systems that cannot read without waiting (the
//                   file's pages are dropped from the cache and the read asks not to wait).
// The batched path reads through the kernel's ring instead of pread: its read requests get the
// same faults, changed as they are submitted (a failing one completes with EBADF).
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/uio.h>
#include <unistd.h>

static int IsUnderDirectory(int fd) {
  const char* directory = getenv("QUOLM_FAIL_UNDER");
  if (directory == NULL) return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  const size_t prefix = strlen(directory);
  return strncmp(target, directory, prefix) == 0 && target[prefix] == '/';
}

static int Fails(const char* call, int fd) {
  const char* chosen = getenv("QUOLM_FAIL_CALL");
  const size_t length = strlen(call);
  return chosen != NULL && strncmp(chosen, call, length) == 0 &&
         (chosen[length] == '\0' || chosen[length] == ':') && IsUnderDirectory(fd);
}

static int ReadFails(int fd, size_t count, off_t offset) {
  long long first = 0;
  long long end = 0;
  const char* chosen = getenv("QUOLM_FAIL_CALL");
  return Fails("read", fd) && sscanf(chosen, "read:%lld-%lld", &first, &end) == 2 &&
         offset < end && offset + (off_t)count > first;
}

// The count a read of count bytes at offset gets.
static size_t ReadCount(int fd, size_t count, off_t offset) {
  long long size = 0;
  const char* chosen = getenv("QUOLM_FAIL_CALL");
  if (!Fails("short", fd) || sscanf(chosen, "short:%lld", &size) != 1) return count;
  if (offset >= size) return 0;
  return offset + (long long)count > size ? (size_t)(size - offset) : count;
}

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

static void ChangeRingReads(struct io_uring* ring) {
  for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) {
    struct io_uring_sqe* request = &ring->sq.sqes[i & ring->sq.ring_mask];
    if (request->opcode != IORING_OP_READ) continue;
    if (Fails("nowait", request->fd) && (fcntl(request->fd, F_GETFL) & O_NONBLOCK)) {
      posix_fadvise(request->fd, 0, 0, POSIX_FADV_DONTNEED);
      request->rw_flags |= RWF_NOWAIT;
    } else if (ReadFails(request->fd, request->len, (off_t)request->off)) {
      request->fd = -1;
    } else {
      request->len = (unsigned)ReadCount(request->fd, request->len, (off_t)request->off);
    }
  }
}

static int OpenAt(int directory, const char* path, int flags, va_list rest) {
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t)
                                                                           : 0;
  if ((flags & O_TMPFILE) != O_TMPFILE && (flags & O_DIRECTORY) && Fails("opendir", directory)) {
    errno = EIO;
    return -1;
  }
  return ((int (*)(int, const char*, int, mode_t))Next("openat"))(directory, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int descriptor = OpenAt(directory, path, flags, rest);
  va_end(rest);
  return descriptor;
}

// The same function in the C library of a 64-bit system.
int openat64(int directory, const char* path, int flags, ...) __attribute__((alias("openat")));

// What a fortified caller calls when its flags are not known at compile time.
int __openat_2(int directory, const char* path, int flags) {
  if ((flags & O_DIRECTORY) && Fails("opendir", directory)) {
    errno = EIO;
    return -1;
  }
  return ((int (*)(int, const char*, int))Next("__openat_2"))(directory, path, flags);
}

// Room for "." and ".." or so: the first read of the listing gives a part of it.
enum { kFirstListingBytes = 64 };

ssize_t getdents64(int fd, void* buffer, size_t count) {
  if (Fails("list", fd)) {
    if (lseek(fd, 0, SEEK_CUR) != 0) {
      errno = EIO;
      return -1;
    }
    if (count > kFirstListingBytes) count = kFirstListingBytes;
  }
  return ((ssize_t(*)(int, void*, size_t))Next("getdents64"))(fd, buffer, count);
}

int io_uring_submit(struct io_uring* ring) {
  ChangeRingReads(ring);
  return ((int (*)(struct io_uring*))Next("io_uring_submit"))(ring);
}

int io_uring_submit_and_wait(struct io_uring* ring, unsigned wait_nr) {
  ChangeRingReads(ring);
  return ((int (*)(struct io_uring*, unsigned))Next("io_uring_submit_and_wait"))(ring, wait_nr);
}

int fsync(int fd) {
  if (Fails("flush", fd)) {
    errno = EIO;
    return -1;
  }
  return ((int (*)(int))Next("fsync"))(fd);
}

int fdatasync(int fd) {
  if (Fails("flush", fd)) {
    errno = EIO;
    return -1;
  }
  return ((int (*)(int))Next("fdatasync"))(fd);
}

int close(int fd) {
  const int fails = Fails("close", fd);
  const int result = ((int (*)(int))Next("close"))(fd);
  if (!fails) return result;
  errno = EIO;
  return -1;
}

static ssize_t Pread(const char* name, int fd, void* buffer, size_t count, off_t offset) {
  if (ReadFails(fd, count, offset)) {
    errno = EIO;
    return -1;
  }
  return ((ssize_t(*)(int, void*, size_t, off_t))Next(name))(fd, buffer,
                                                             ReadCount(fd, count, offset), offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return Pread("pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return Pread("pread64", fd, buffer, count, offset);
}

// The plain path's first read of a file asks only for what the page cache holds: the same
// faults, on its one buffer.
static ssize_t Preadv2(const char* name, int fd, const struct iovec* parts, int count,
                       off_t offset, int flags) {
  if (count == 1 && ReadFails(fd, parts[0].iov_len, offset)) {
    errno = EIO;
    return -1;
  }
  struct iovec part = parts[0];
  if (count == 1) part.iov_len = ReadCount(fd, part.iov_len, offset);
  return ((ssize_t(*)(int, const struct iovec*, int, off_t, int))Next(name))(
      fd, count == 1 ? &part : parts, count, offset, flags);
}

ssize_t preadv2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  return Preadv2("preadv2", fd, parts, count, offset, flags);
}

ssize_t preadv64v2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  return Preadv2("preadv64v2", fd, parts, count, offset, flags);
}
