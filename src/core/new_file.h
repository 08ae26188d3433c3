#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pinned_directory.h"

enum class CreateOutcome { Created, NameTaken, Failed };

/// A file created for writing only where no entry existed under its name: a file or link
/// already there is neither followed nor truncated. Closed, unflushed, on destruction.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  /// NameTaken when any entry (a dangling link included) is under path; Failed otherwise.
  CreateOutcome Create(const std::string& path);
  /// The same for name in directory, the file readable and writable by the running user only.
  CreateOutcome CreateIn(const PinnedDirectory& directory, const std::string& name);
  /// Writes all of data; false on any failure.
  bool Write(const void* data, size_t length);
  /// Flushes the content written so far to the disk; false on failure.
  bool Flush();
  /// Closes the file; false when the system reports a failure (the file is closed anyway).
  bool Close();
  /// Flushes and closes; false when either fails.
  bool Commit();

 private:
  intptr_t handle_ = -1;
};

/// Renames the file from to to, replacing what is at to; false on failure.
bool RenameReplacing(const std::string& from, const std::string& to);

/// Removes the file at path; false on failure.
bool RemoveFile(const std::string& path);

/// Why the last system call of this thread failed, in the system's words.
std::string LastSystemError();

/// The running process's number.
uint32_t CurrentProcessId();
