#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "mwdb/index.h"

/// The signature database of a run: the index and the loading that fills it from a database
/// file. Loaded on one thread; afterwards read without locks (see TMwdbIndex).
/// One thread a processor, at least one.
unsigned DefaultParseThreads();

/// How a load parses the record lines: on parse_threads threads of its own in jobs of about
/// job_bytes of text, or on the calling thread with none. The index is the same either way.
/// With image_from_entries above zero, a database file whose key can be taken (see TakeFileKey)
/// is loaded from its compiled index when one fits it, and one is written beside it after a
/// load that parsed at least that many entries (see database_image.h).
struct MwdbLoadOptions {
  unsigned parse_threads = DefaultParseThreads();
  size_t job_bytes = size_t{4} << 20;
  int32_t image_from_entries = 0;
};

class TMwdbDB : public TMwdbIndex {
 public:
  TMwdbDB() = default;
  explicit TMwdbDB(MwdbLoadOptions options) : options_(options) {}

  /// Reads, checks and indexes a database file; false when it cannot be read, is refused (see
  /// Refusal), lacks the magic line or has no date line. Entries added before a failure stay.
  bool LoadFromFile(const std::string& path);
  /// LoadFromFile's checks and indexing for a database text already unscrambled and inflated.
  bool LoadFromText(std::string_view text);
  /// Adds the entry of one record line, or nothing for a blank or short line.
  void ParseRecordLine(std::string_view line);
  /// ParseRecordLine for consecutive lines, in their order; faster for many.
  void ParseRecordLines(std::span<const std::string_view> lines);

  /// The trimmed date line of the last load; empty after a failed one. Clear keeps it.
  std::string CreationDate() const { return creation_date_; }
  /// Why the last load refused its file unread, in words (see RootTrustProblem); empty when it
  /// did not.
  const std::string& Refusal() const { return refusal_; }

 private:
  MwdbLoadOptions options_;
  std::string creation_date_;
  std::string refusal_;
};
