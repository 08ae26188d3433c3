#include "core/pinned_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <utility>

#include "core/paths.h"
#include "core/posix_files.h"

namespace {

// What POSIX promises at the least, should the file system not tell.
constexpr long kDefaultNameLimit = 255;
// As many links as the system itself follows in one path.
constexpr int kMostLinks = 40;

// path walked one name at a time by root: each link and each directory passed through is judged
// before it is relied on, and nothing is followed that another user could point elsewhere.
class RootResolution {
 public:
  explicit RootResolution(const std::string& path) { Prepend(path); }
  ~RootResolution() { Replace(-1); }
  RootResolution(const RootResolution&) = delete;
  RootResolution& operator=(const RootResolution&) = delete;

  // The directory's descriptor (the caller's to close), or -1: refusal says why, or is empty
  // and errno does.
  int Run(std::string& refusal) {
    while (directory_ >= 0 && refusal.empty() && !names_.empty()) {
      std::string name = std::move(names_.front());
      names_.pop_front();
      if (name == "..") {
        shown_.resize(shown_.rfind('/', shown_.size() - 2) + 1);
      } else if (name != ".") {
        shown_.append(name).push_back('/');
      }
      Step(name, refusal);
    }
    return refusal.empty() ? std::exchange(directory_, -1) : -1;
  }

 private:
  // Absolute: from "/" again. Only the parts still to come are kept; empty ones mean nothing.
  void Prepend(std::string_view path) {
    if (path.starts_with('/')) {
      Replace(OpenAtRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
      shown_ = "/";
    }
    std::deque<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
      const size_t end = std::min(path.find('/', start), path.size());
      if (end > start) parts.emplace_back(path.substr(start, end - start));
      start = end + 1;
    }
    names_.insert(names_.begin(), parts.begin(), parts.end());
  }

  void Replace(int descriptor) {
    if (directory_ >= 0) close(directory_);
    directory_ = descriptor;
  }

  void Step(const std::string& name, std::string& refusal) {
    int entry = OpenAtRetrying(directory_, name.c_str(), O_PATH | O_NOFOLLOW);
    if (entry < 0 && errno == ENOENT && mkdirat(directory_, name.c_str(), 0700) == 0) {
      entry = OpenAtRetrying(directory_, name.c_str(), O_PATH | O_NOFOLLOW);
    }
    struct stat status;
    if (entry < 0 || fstat(entry, &status) != 0) {
      if (entry >= 0) close(entry);
      return Replace(-1);
    }
    const std::string component = shown_.substr(0, shown_.size() - 1);
    if (S_ISLNK(status.st_mode)) {
      FollowLink(entry, status, component, refusal);
      close(entry);
      return;
    }
    Replace(entry);
    if (!S_ISDIR(status.st_mode)) {
      errno = ENOTDIR;
      return Replace(-1);
    }
    if (!names_.empty()) refusal = PassageProblem(status, component);
  }

  void FollowLink(int link, const struct stat& status, const std::string& component,
                  std::string& refusal) {
    if (status.st_uid != 0) {
      refusal = component + " is a symbolic link owned by uid " + std::to_string(status.st_uid) +
                ", not root";
      return;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(link, "", target, sizeof target);
    if (++links_ > kMostLinks || length <= 0 || static_cast<size_t>(length) == sizeof target) {
      errno = ELOOP;
      return Replace(-1);
    }
    shown_.resize(shown_.size() - 1 - component.substr(component.rfind('/') + 1).size());
    Prepend(std::string_view(target, static_cast<size_t>(length)));
  }

  // A directory on the way may be shared when sticky (as /tmp is): nobody else can then rename
  // or remove what root put there.
  static std::string PassageProblem(const struct stat& status, const std::string& component) {
    if (status.st_uid != 0) {
      return component + " is owned by uid " + std::to_string(status.st_uid) + ", not root";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0) return {};
    return component + " is writable by group or others and not sticky";
  }

  int directory_ = -1;
  std::deque<std::string> names_;
  // The components resolved so far, each followed by "/".
  std::string shown_;
  int links_ = 0;
};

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
  const int fd = OpenAtRetrying(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return false;
  handle_ = fd;
  const long limit = fpathconf(fd, _PC_NAME_MAX);
  name_limit_ = static_cast<size_t>(limit > 0 ? limit : kDefaultNameLimit);
  return true;
}

RootPin PinnedDirectory::OpenAsRoot(const std::string& path, std::string& refusal) {
  if (geteuid() != 0) return RootPin::NotRoot;
  Close();
  refusal.clear();
  const int fd = RootResolution(AbsolutePath(path)).Run(refusal);
  if (fd < 0) return refusal.empty() ? RootPin::Failed : RootPin::Refused;
  handle_ = fd;
  const long limit = fpathconf(fd, _PC_NAME_MAX);
  name_limit_ = static_cast<size_t>(limit > 0 ? limit : kDefaultNameLimit);
  return RootPin::Opened;
}

void PinnedDirectory::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

bool PinnedDirectory::IsOpen() const { return handle_ >= 0; }

bool PinnedDirectory::Status(FileStatus& status) const {
  return handle_ >= 0 && HandleStatus(handle_, status);
}

// Owner first: once root owns it, the file's former owner can no longer change its mode back.
void PinnedDirectory::MakePrivate(const std::string& name) const {
  const int directory = static_cast<int>(handle_);
  // Where the system refuses (a link, another user's file) the file keeps its owner and mode.
  [[maybe_unused]] const int kept_owner =
      geteuid() == 0 ? fchownat(directory, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) : 0;
  [[maybe_unused]] const int kept_mode =
      fchmodat(directory, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
}
