#include "core/file_key.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/posix_files.h"

namespace {

// Local file systems on which only the kernel sets a file's status-change time. Network and
// user-space file systems take their times from a server or a program; FAT keeps none.
constexpr uint32_t kTrustedTypes[] = {
    EXT4_SUPER_MAGIC,  // ext2, ext3 and ext4 share it
    XFS_SUPER_MAGIC,
    BTRFS_SUPER_MAGIC,
    TMPFS_MAGIC,
};

struct KnownFileSystem {
  dev_t device = 0;
  uint64_t id = 0;
  bool trusted = false;
};

// A scan meets few file systems; the oldest known one makes room for a new one.
constexpr size_t kKnownFileSystems = 8;
thread_local std::array<KnownFileSystem, kKnownFileSystems> known;
thread_local size_t known_count = 0;
thread_local size_t next_slot = 0;

bool IsTrusted(uint32_t type) {
  for (const uint32_t trusted : kTrustedTypes) {
    if (type == trusted) return true;
  }
  return false;
}

// Asked through the file itself (a lookup that opens nothing for reading), so that the type
// found belongs to the device that same lookup's status names, whatever the path leads to now.
const KnownFileSystem* Learn(const std::string& path, int lookup_flags) {
  const int found = OpenAtRetrying(AT_FDCWD, path.c_str(), O_PATH | lookup_flags);
  if (found < 0) return nullptr;
  struct stat status;
  struct statfs info;
  const bool asked = fstat(found, &status) == 0 && fstatfs(found, &info) == 0;
  close(found);
  if (!asked) return nullptr;
  uint64_t id;
  static_assert(sizeof id == sizeof info.f_fsid);
  std::memcpy(&id, &info.f_fsid, sizeof id);
  KnownFileSystem& slot = known[next_slot];
  next_slot = (next_slot + 1) % kKnownFileSystems;
  if (known_count < kKnownFileSystems) ++known_count;
  slot = {status.st_dev, id, IsTrusted(static_cast<uint32_t>(info.f_type))};
  return &slot;
}

const KnownFileSystem* FileSystemOf(dev_t device, const std::string& path, int lookup_flags) {
  for (size_t i = 0; i < known_count; ++i) {
    if (known[i].device == device) return &known[i];
  }
  const KnownFileSystem* learned = Learn(path, lookup_flags);
  return learned != nullptr && learned->device == device ? learned : nullptr;
}

}  // namespace

bool TakeFileKey(const std::string& path, EntryType type, FileKey& key) {
  if (type == EntryType::Special || path.size() >= PATH_MAX) return false;
  const int lookup_flags = type == EntryType::Unresolved ? 0 : O_NOFOLLOW;
  struct stat status;
  const int stat_flags = type == EntryType::Unresolved ? 0 : AT_SYMLINK_NOFOLLOW;
  if (fstatat(AT_FDCWD, path.c_str(), &status, stat_flags) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  const KnownFileSystem* file_system = FileSystemOf(status.st_dev, path, lookup_flags);
  if (file_system == nullptr || !file_system->trusted) return false;
  key = {file_system->id,
         static_cast<uint64_t>(status.st_dev),
         static_cast<uint64_t>(status.st_ino),
         static_cast<int64_t>(status.st_size),
         Nanoseconds(status.st_mtim.tv_sec, status.st_mtim.tv_nsec),
         Nanoseconds(status.st_ctim.tv_sec, status.st_ctim.tv_nsec)};
  return true;
}

bool KeyOfOpened(const std::string& path, const FileStatus& opened, FileKey& key) {
  if (!opened.regular) return false;
  const KnownFileSystem* file_system =
      FileSystemOf(static_cast<dev_t>(opened.identity.device), path, 0);
  if (file_system == nullptr || !file_system->trusted) return false;
  key = {file_system->id,   opened.identity.device, opened.identity.inode,
         opened.size,       opened.modified_ns,     opened.changed_ns};
  return true;
}

int64_t WallClockNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now.tv_sec, now.tv_nsec);
}
