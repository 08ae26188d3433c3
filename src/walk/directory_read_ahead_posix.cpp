#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/posix_files.h"
#include "walk/directory_read_ahead.h"

// O_DIRECTORY refuses anything else before opening it (a named pipe put under the name is never
// opened), O_NOFOLLOW a link in the last place, O_NONBLOCK whatever might wait; the listing read
// leaves the directory's access time as it was wherever allowed.
bool ReadListingAhead(const std::string& path, uint64_t device,
                      const std::optional<FileIdentity>& skipped,
                      const std::atomic<bool>& stopping, std::span<char> scratch) {
  const int directory = OpenAtRetrying(
      AT_FDCWD, path.c_str(),
      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | NoAccessTimeFlagForAll());
  if (directory < 0) return false;
  struct stat info;
  const bool described = fstat(directory, &info) == 0;
  if (described) KeepAccessTime(directory, info.st_uid);
  const bool listed = described &&
                      static_cast<uint64_t>(info.st_dev) == device &&
                      skipped != FileIdentity{device, static_cast<uint64_t>(info.st_ino)};
  if (listed) {
    while (!stopping.load(std::memory_order_relaxed) &&
           getdents64(directory, scratch.data(), scratch.size()) > 0) {
    }
  }
  close(directory);
  return listed;
}
