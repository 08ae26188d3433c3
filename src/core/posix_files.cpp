#include "core/posix_files.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// PATH_MAX counts the terminating NUL.
constexpr size_t kLongestPath = PATH_MAX - 1;

// A path as the directory that holds its last piece and that piece, each short enough for one
// system call. A short path is itself the piece, looked up from the working directory.
class ShortPath {
 public:
  explicit ShortPath(const std::string& path) : rest_(path.c_str()) {
    if (path.size() <= kLongestPath) return;
    size_t start = 0;
    while (path.size() - start > kLongestPath) {
      // The longest run of whole names that one call takes; a name never exceeds NAME_MAX.
      const size_t end = path.rfind('/', start + kLongestPath);
      if (end == std::string::npos || end <= start) {
        Fail(ENAMETOOLONG);
        return;
      }
      const int next = OpenAtRetrying(directory_, path.substr(start, end - start).c_str(),
                                      O_PATH | O_DIRECTORY);
      if (next < 0) {
        Fail(errno);
        return;
      }
      Release();
      directory_ = next;
      start = end + 1;
    }
    last_piece_ = path.substr(start);
    rest_ = last_piece_.empty() ? "." : last_piece_.c_str();
  }
  ~ShortPath() { Release(); }
  ShortPath(const ShortPath&) = delete;
  ShortPath& operator=(const ShortPath&) = delete;

  /// False when a leading piece could not be opened; errno tells why.
  bool Resolved() const { return resolved_; }
  int Directory() const { return directory_; }
  const char* Rest() const { return rest_; }

 private:
  void Fail(int error) {
    Release();
    resolved_ = false;
    errno = error;
  }

  // Keeps errno: the caller reports the failure of the call made with the pieces.
  void Release() {
    if (directory_ == AT_FDCWD) return;
    const int saved = errno;
    close(directory_);
    directory_ = AT_FDCWD;
    errno = saved;
  }

  int directory_ = AT_FDCWD;
  std::string last_piece_;
  const char* rest_;
  bool resolved_ = true;
};

}  // namespace

// The scan's own descriptors are shared out to fit the limit, so a full table is another thread's
// file about to be closed, or the system's table full for a moment: the open waits a while for
// one to come free rather than lose the file.
int OpenAtRetrying(int directory, const char* path, int flags) {
  constexpr int kWaitsWhenFull = 1000;
  constexpr auto kWait = std::chrono::milliseconds(1);
  int waits = 0;
  for (;;) {
    const int descriptor = openat(directory, path, flags | O_CLOEXEC);
    if (descriptor >= 0) return descriptor;
    if (errno == EINTR) continue;
    if (errno == EPERM && (flags & O_NOATIME) != 0) {
      flags &= ~O_NOATIME;
      continue;
    }
    if ((errno != EMFILE && errno != ENFILE) || ++waits > kWaitsWhenFull) return -1;
    std::this_thread::sleep_for(kWait);
  }
}

int OpenPath(const std::string& path, int flags) {
  const ShortPath at(path);
  return at.Resolved() ? OpenAtRetrying(at.Directory(), at.Rest(), flags) : -1;
}

bool StatPath(const std::string& path, struct stat& status, int flags) {
  const ShortPath at(path);
  return at.Resolved() && fstatat(at.Directory(), at.Rest(), &status, flags) == 0;
}

// Opened once: a name looked up in it costs one step, where the whole path costs four.
int OwnDescriptorsDirectory() {
  static const int directory = OpenAtRetrying(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY);
  if (directory < 0) errno = ENOENT;
  return directory;
}

void DescriptorName(int descriptor, char (&name)[kDescriptorNameBytes]) {
  std::snprintf(name, sizeof name, "%d", descriptor);
}

int ReopenForReading(int found, uint32_t owner) {
  const int directory = OwnDescriptorsDirectory();
  if (directory < 0) return -1;
  char name[kDescriptorNameBytes];
  DescriptorName(found, name);
  return OpenAtRetrying(directory, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | NoAccessTimeFlag(owner));
}

int NoAccessTimeFlagForAll() {
  static const bool root = geteuid() == 0;
  return root ? O_NOATIME : 0;
}

int NoAccessTimeFlag(uint32_t owner) {
  static const uid_t user = geteuid();
  return user == 0 || owner == user ? O_NOATIME : 0;
}

void KeepAccessTime(int descriptor, uint32_t owner) {
  if (NoAccessTimeFlagForAll() != 0 || NoAccessTimeFlag(owner) == 0) return;
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0) fcntl(descriptor, F_SETFL, flags | O_NOATIME);
}
