#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "core/file_io.h"

/// What changes whenever a file's content could have changed: the file system (its own id and
/// its device), the inode, the size, and the modification and status-change times in
/// nanoseconds since 1970.
struct FileKey {
  uint64_t file_system = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  auto operator<=>(const FileKey&) const = default;
};

/// The key of the regular file at path, looked up without opening it for reading: a Regular or
/// GuardedRegular entry without following a link, an Unresolved one through its links. False for
/// a Special entry, anything but a regular file, a path longer than one system call takes, and a
/// file on a file system whose status-change time could be set by others than the kernel (only
/// ext2, ext3, ext4, xfs, btrfs and tmpfs are trusted; always false on Windows). Thread-safe:
/// each thread asks a file system for its type once.
bool TakeFileKey(const std::string& path, EntryType type, FileKey& key);

/// The key of a file opened for reading, from the status taken through its handle (opened), so
/// that the key belongs to the very bytes read after it; path only names the file system on the
/// first file of its device a thread meets. False where TakeFileKey is false for the file system.
/// Thread-safe as TakeFileKey.
bool KeyOfOpened(const std::string& path, const FileStatus& opened, FileKey& key);

/// The system's clock now, in nanoseconds since 1970, as file times are kept.
int64_t WallClockNs();
