#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "walk/directory_read_ahead.h"

// O_DIRECTORY refuses anything else before opening it (a named pipe put under the name is never
// opened), O_NOFOLLOW a link in the last place, O_NONBLOCK whatever might wait.
bool ReadListingAhead(const std::string& path, uint64_t device,
                      const std::optional<FileIdentity>& skipped,
                      const std::atomic<bool>& stopping, std::span<char> scratch) {
  const int directory =
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (directory < 0) return false;
  struct stat info;
  const bool listed = fstat(directory, &info) == 0 &&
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
