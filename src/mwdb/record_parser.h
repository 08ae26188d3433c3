#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "mwdb/index.h"

/// Adds the entry of one record line to batch, or nothing for a blank or short line.
void AddRecord(std::string_view line, EntryBatch& batch);

/// AddRecord for each line of lines, which end in LF.
void ParseRecords(std::string_view lines, EntryBatch& batch);

/// Parses the record lines of a database into an index, on threads of its own, and appends the
/// entries to the index in file order: the index holds what one thread reading the lines in
/// turn would have added. With no threads it parses on the calling thread. Only the calling
/// thread touches the index.
class RecordParser {
 public:
  RecordParser(TMwdbIndex& index, unsigned threads);
  ~RecordParser();
  RecordParser(const RecordParser&) = delete;
  RecordParser& operator=(const RecordParser&) = delete;

  /// Takes the next lines, each ended by LF and holding no other line end. Waits while too many
  /// are being parsed, so that memory stays bounded.
  void Submit(std::string lines);
  /// An empty buffer for the next lines, with the room of one already parsed when there is one.
  std::string TakeBuffer();
  /// Waits for every line submitted and appends what is left.
  void Finish();

 private:
  struct Pool;
  void AppendParsed(size_t in_flight);

  TMwdbIndex& index_;
  std::unique_ptr<Pool> pool_;
  EntryBatch inline_batch_;
  std::string inline_job_;
};
