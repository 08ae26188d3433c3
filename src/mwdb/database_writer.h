#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/replace_file.h"
#include "mwdb/keystream.h"

/// Writes a database file from its text in pieces: deflated, scrambled and written as the
/// pieces come, so that no whole copy of the text or of the file is held. path is replaced only
/// by Commit (see ReplacingFile).
class DatabaseWriter {
 public:
  DatabaseWriter();
  ~DatabaseWriter();
  DatabaseWriter(const DatabaseWriter&) = delete;
  DatabaseWriter& operator=(const DatabaseWriter&) = delete;

  /// false with error set when the file cannot be created.
  bool Open(const std::string& path, std::string& error);
  /// The next piece of the text; false with error set on failure, after which nothing more is
  /// written and Commit fails too.
  bool Write(std::string_view text, std::string& error);
  /// Ends the stream and puts the file in place; false with error set on failure.
  bool Commit(std::string& error);

 private:
  bool Deflate(std::string_view text, bool finish, std::string& error);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  KeystreamCursor keystream_;
  ReplacingFile file_;
  std::string failure_;  // the first failure to write
};
