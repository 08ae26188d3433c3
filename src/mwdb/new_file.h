#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mwdb/files.h"

/// A file created for writing only where no entry existed under its name: a file or link
/// already there is neither followed nor truncated. Closed, unflushed, on destruction.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  /// Copied means created here; TargetExists when the name is taken; Failed otherwise.
  CopyOutcome Create(const std::string& path);
  /// Writes all of data; false on any failure.
  bool Write(const void* data, size_t length);
  /// Flushes the content to the disk and closes; false when either fails.
  bool Commit();

 private:
  intptr_t handle_ = -1;
};
