#include "core/pinned_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"

namespace {

// What POSIX promises at the least, should the file system not tell.
constexpr long kDefaultNameLimit = 255;

}  // namespace

bool CreatePrivateDirectory(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  const size_t parent_end = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (parent_end != std::string::npos && parent_end > 0) {
    CreateDirectories(path.substr(0, parent_end));
  }
  mkdir(path.c_str(), 0700);
  return DirectoryExists(path);
}

PinnedDirectory::~PinnedDirectory() { Close(); }

// O_PATH needs no read permission on the directory, only the right to reach it, and serves every
// call made relative to it.
bool PinnedDirectory::Open(const std::string& path) {
  Close();
  int fd;
  do {
    fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  handle_ = fd;
  const long limit = fpathconf(fd, _PC_NAME_MAX);
  name_limit_ = static_cast<size_t>(limit > 0 ? limit : kDefaultNameLimit);
  return true;
}

void PinnedDirectory::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

bool PinnedDirectory::IsOpen() const { return handle_ >= 0; }

bool PinnedDirectory::Status(FileStatus& status) const {
  return handle_ >= 0 && HandleStatus(handle_, status);
}

void PinnedDirectory::MakePrivate(const std::string& name) const {
  // Where the system refuses (a link, another user's file) the file keeps its mode, as promised.
  [[maybe_unused]] const int refused =
      fchmodat(static_cast<int>(handle_), name.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
}
