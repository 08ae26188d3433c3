#pragma once

// Helpers for the tests of Linux code: sockets, watched opens, and trees deeper than one system
// call can name.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

/// Creates depth directories called name, each inside the one before, below dir, one level at
/// a time; returns the path of the deepest. With a name long enough, that path is longer than
/// the system takes in one call.
inline std::string MakeDeepChain(const std::string& dir, const std::string& name, int depth) {
  int level = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = dir;
  for (int i = 0; i < depth && level >= 0; ++i) {
    mkdirat(level, name.c_str(), 0755);
    const int next = openat(level, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(level);
    level = next;
    path += "/" + name;
  }
  if (level >= 0) close(level);
  return path;
}

/// Removes the entry name of the directory parent with everything below it, at any depth.
inline void RemoveTreeAt(int parent, const char* name) {
  const int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) {
    unlinkat(parent, name, 0);
    return;
  }
  DIR* listing = fdopendir(directory);
  while (const dirent* entry = readdir(listing)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") RemoveTreeAt(dirfd(listing), child.c_str());
  }
  closedir(listing);
  unlinkat(parent, name, AT_REMOVEDIR);
}

/// Binds a Unix socket at path and closes it, leaving the socket entry behind.
inline void MakeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

/// Tells whether the entry at path was opened for anything but its status (an O_PATH lookup)
/// since the watch began: the kernel reports every such open of it, a named pipe's included.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(watch_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW);
  }
  ~OpenWatch() { close(watch_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool Opened() const {
    alignas(inotify_event) char events[4096];
    return read(watch_, events, sizeof events) > 0;
  }

 private:
  int watch_;
};
