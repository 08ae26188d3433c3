// Makes one kind of file call fail with EIO for the files under one directory, for the
// whole-program tests of failures that a real system gives only on broken hardware. Loaded into
// the scanner with LD_PRELOAD by those tests alone.
//
// QUOLM_FAIL_UNDER names the directory (absolute, as the kernel shows open files).
// QUOLM_FAIL_CALL names the call:
//   flush           fsync and fdatasync fail (the data may or may not be on the disk);
//   close           close fails after closing, as Linux's close does after a failed write-back;
//   read:FIRST-END  pread fails when the bytes it asks for touch FIRST to END - 1, like a bad
//                   stretch of the disk under the file.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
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

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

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
  return ((ssize_t(*)(int, void*, size_t, off_t))Next(name))(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return Pread("pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return Pread("pread64", fd, buffer, count, offset);
}
