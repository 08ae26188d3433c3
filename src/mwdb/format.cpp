/*
 * Writes database text through DatabaseWriter and recognises the magic first line, either whole or
 * as it arrives in chunks.
 */
#include "mwdb/format.h"

#include "mwdb/database_writer.h"

bool WriteDatabaseFile(const std::string& path, std::string_view text, std::string& error) {
  DatabaseWriter writer;
  // Stops at the first failing step, leaving that step's message in error.
  return writer.Open(path, error) && writer.Write(text, error) && writer.Commit(error);
}

void MagicLineMatcher::Feed(std::string_view bytes) {
  fed_ += bytes.size();
  // The whole chunk is counted before matching, so a line over kLongestLine fails however it ends.
  if (fed_ > kLongestLine) failed_ = true;
  for (const char c : bytes) {
    if (failed_) return;
    const bool control = static_cast<unsigned char>(c) <= 32;
    // Bytes up to 32 are skipped only before the first matched byte; after a full match, only such
    // bytes may follow.
    if (matched_ == 0 && control) continue;
    if (matched_ == kMagicLine.size()) {
      failed_ = !control;
    } else if (c == kMagicLine[matched_]) {
      ++matched_;
    } else {
      failed_ = true;
    }
  }
}

bool CheckMagicLine(std::string_view text) {
  MagicLineMatcher matcher;
  matcher.Feed(text.substr(0, text.find('\n')));
  return matcher.Matched();
}

