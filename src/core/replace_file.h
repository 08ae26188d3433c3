#pragma once

#include <string>
#include <string_view>

#include "core/new_file.h"

/// A file written in pieces into a temporary file beside path and renamed over path only by
/// Commit, once written in full and flushed to disk; dropped uncommitted, path is untouched and
/// the temporary file is removed.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  /// Creates the temporary file; false with error set when none could be made.
  bool Open(const std::string& path, std::string& error);
  /// Appends bytes; false with error set on failure.
  bool Write(std::string_view bytes, std::string& error);
  /// Flushes, closes and renames over path; false with error set on failure.
  bool Commit(std::string& error);
  /// Commit without the flush, for a file whose reader checks it whole and that can be made
  /// again: after a crash path may hold a damaged file, never another one.
  bool CommitUnflushed(std::string& error);

 private:
  bool Finish(bool flush, std::string& error);

  NewFile file_;
  std::string path_;
  std::string temporary_;  // empty once committed
  bool closed_ = false;
};

/// Replaces the file at path with bytes through a temporary file beside it, written in full and
/// flushed to disk before it is renamed over path; on failure path is untouched and error says why.
bool WriteFileReplacing(const std::string& path, std::string_view bytes, std::string& error);
