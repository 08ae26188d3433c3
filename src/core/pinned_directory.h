#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/file_io.h"

/// Creates the directory path, accessible by the running user only, and every missing parent;
/// true when a directory is at path afterwards.
bool CreatePrivateDirectory(const std::string& path);

/// How PinnedDirectory::OpenAsRoot ended.
enum class RootPin { NotRoot, Opened, Refused, Failed };

/// A directory opened once and held open: entries are created in it, renamed into it and changed
/// by their names relative to the open directory, so that nothing done to its path afterwards
/// (a swap for a link, say) can lead them elsewhere. Closes on destruction.
class PinnedDirectory {
 public:
  PinnedDirectory() = default;
  ~PinnedDirectory();
  PinnedDirectory(const PinnedDirectory&) = delete;
  PinnedDirectory& operator=(const PinnedDirectory&) = delete;

  /// Opens the directory at path, links followed; false (LastSystemError tells why) when there
  /// is none or it cannot be opened.
  bool Open(const std::string& path);
  /// For a process with root's effective user id (otherwise NotRoot, nothing done): opens the
  /// directory at path as made absolute, one component at a time from "/", creating missing
  /// directories on the way (the last private), so that no other user can lead it elsewhere: a
  /// symbolic link is followed only when root owns it, and a directory passed through must be
  /// root's and not writable by group or others, unless sticky. Whether the last one may be
  /// relied on is the caller's to judge. Refused: refusal names the component and why; Failed:
  /// LastSystemError tells why.
  RootPin OpenAsRoot(const std::string& path, std::string& refusal);
  void Close();
  bool IsOpen() const;
  /// The system's handle of the open directory, for calls that name entries relative to it.
  intptr_t Handle() const { return handle_; }

  /// Owner, permissions and identity of the open directory; false on failure.
  bool Status(FileStatus& status) const;
  /// The longest entry name, in bytes, that the directory's file system takes.
  size_t NameLimit() const { return name_limit_; }
  /// Makes the file under name readable and writable by the running user only and never
  /// executable, when the system lets this user change it; a symbolic link is left as it is.
  /// As root (effective user id 0), root then owns it, user and group.
  void MakePrivate(const std::string& name) const;

 private:
  intptr_t handle_ = -1;
  size_t name_limit_ = 0;
};
