// Arbitrary bytes through every layer of the database reader: as a scrambled file, and as a
// database text directly, so that line and record parsing see input no deflater would make.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mwdb/database.h"
#include "mwdb/format.h"
#include "mwdb/keystream.h"
#include "mwdb/record_line.h"
#include "mwdb/text_lines.h"
#include "mwdb/zlib_stream.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The loader takes its text in pieces: any cut must give the lines of the whole text.
void CheckPiecewiseSplit(std::string_view text, const std::vector<std::string_view>& lines,
                         size_t cut) {
  std::vector<std::string> pieces_lines;
  LineSplitter splitter;
  auto collect = [&pieces_lines](std::string_view line) { pieces_lines.emplace_back(line); };
  splitter.Feed(text.substr(0, cut), collect);
  splitter.Feed(text.substr(cut), collect);
  splitter.Finish(collect);
  Require(pieces_lines.size() == lines.size());
  for (size_t i = 0; i < lines.size(); ++i) Require(pieces_lines[i] == lines[i]);
}

void CheckDatabaseText(std::string_view text, size_t cut) {
  const std::vector<std::string_view> lines = SplitLines(text);
  CheckPiecewiseSplit(text, lines, cut);

  TMwdbDB records;
  for (size_t i = 2; i < lines.size(); ++i) {
    const int32_t before = records.Count();
    records.ParseRecordLine(lines[i]);
    Require(records.Count() - before == (DiagnoseRecordLine(lines[i]).dropped ? 0 : 1));
  }

  TMwdbDB database;
  const bool loaded = database.LoadFromText(text);
  Require(loaded == (CheckMagicLine(text) && lines.size() >= 2));
  Require(database.Count() == (loaded ? records.Count() : 0));
  if (!loaded) return;
  Require(database.CreationDate() == TrimControl(lines[1]));

  database.BuildLooseIndex();
  if (const TMwdbBucket* bucket = database.FindBucket(0, 0, 0, 0)) {
    Require(bucket->Count() > 0 && bucket->FindBySha1(bucket->EntryAt(0).Sha1()) != nullptr);
  }
  for (const TMwdbEntry* entry : database.FindLoose(0, 0)) Require(entry->Size() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t cut = size == 0 ? 0 : data[0] * size / 256;

  const std::string unscrambled = Descramble(bytes, DatabaseKey());
  Require(Descramble(unscrambled, DatabaseKey()) == bytes);
  if (const std::optional<std::string> text = Inflate(unscrambled)) {
    CheckDatabaseText(*text, text->empty() ? 0 : cut % (text->size() + 1));
  }
  CheckDatabaseText(bytes, cut);
  return 0;
}
