#pragma once

// Opening by path on POSIX systems at any length, and reopening what was looked up; the
// Linux siblings of core, the walker and the quarantine share these.

#include <sys/stat.h>

#include <cstdint>

#include <string>

/// openat(2) of path relative to directory with flags, close-on-exec added, interrupted opens
/// retried, a full descriptor table (EMFILE, ENFILE) waited on for up to about a second, and
/// O_NOATIME dropped where the kernel refuses it (EPERM: not the file's owner). -1 with errno set
/// on failure.
int OpenAtRetrying(int directory, const char* path, int flags);

/// open(2) of path with flags as OpenAtRetrying opens, at any length:
/// a path longer than one system call takes is resolved a piece at a time, each piece opened
/// relative to the directory before it, links followed as a single open would follow them.
/// -1 with errno set on failure.
int OpenPath(const std::string& path, int flags);

/// fstatat(2) of path with flags (0: links followed), at any length as OpenPath; false with errno
/// set on failure.
bool StatPath(const std::string& path, struct stat& status, int flags = 0);

/// The file that found (opened for its status only, O_PATH; owned by owner) refers to, opened
/// again for reading without blocking (EWOULDBLOCK while a lease on it is being broken) and,
/// where allowed, without changing its access time: the very file that was looked up, whatever
/// its name leads to by now. -1 with errno set on failure (ENOENT where /proc is not mounted).
int ReopenForReading(int found, uint32_t owner);

/// O_NOATIME where the kernel lets this process read a file without changing its access time:
/// always as root, otherwise only a file its own user owns; 0 elsewhere.
int NoAccessTimeFlag(uint32_t owner);

/// O_NOATIME for every open of a process that may use it on any file (root), else 0.
int NoAccessTimeFlagForAll();

/// A file time (seconds and nanoseconds, as stat and statx give it) in nanoseconds since 1970.
inline int64_t Nanoseconds(int64_t seconds, int64_t nanoseconds) {
  return seconds * 1'000'000'000 + nanoseconds;
}

/// Sets O_NOATIME on descriptor, opened without it, when the file is this process's user's own
/// (owner) and the process is not root (which opens with it); quietly nothing where refused.
void KeepAccessTime(int descriptor, uint32_t owner);

/// The process's /proc/self/fd, opened once (thread-safe), in which the name of a descriptor
/// (DescriptorName) leads to the file it refers to; -1 with errno ENOENT where /proc is not
/// mounted.
int OwnDescriptorsDirectory();

inline constexpr size_t kDescriptorNameBytes = 12;
/// descriptor's name in OwnDescriptorsDirectory.
void DescriptorName(int descriptor, char (&name)[kDescriptorNameBytes]);
