#pragma once

// Helpers for the tests of Linux code: trees deeper than one system call can name.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
