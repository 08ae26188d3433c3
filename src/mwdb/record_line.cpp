#include "mwdb/record_line.h"

#include <algorithm>

#include "core/text.h"
#include "mwdb/format.h"
#include "mwdb/text_lines.h"

RecordLine::RecordLine(std::string_view line)
    : overlong_(line.size() > kLongestLine), blank_(!overlong_ && TrimControl(line).empty()) {
  if (!overlong_ && !blank_) Split(line);
}

std::optional<int64_t> RecordLine::Size() const { return ParseDecimalExact(fields_[1]); }
std::optional<uint64_t> RecordLine::Prefix() const { return ParseHex64(fields_[2]); }
std::optional<uint64_t> RecordLine::HeadHash() const { return ParseHex64(fields_[3]); }
std::optional<uint64_t> RecordLine::TailHash() const { return ParseHex64(fields_[4]); }

// Only "|" separates; a field that begins with a double quote runs to the next single double
// quote, "" standing for one, and may hold "|". Text between that quote and the next "|"
// still belongs to the field.
void RecordLine::Split(std::string_view line) {
  size_t position = 0;
  for (;;) {
    std::string_view field;
    size_t end;
    if (position < line.size() && line[position] == '"') {
      end = Unquote(line, position, field);
    } else {
      end = std::min(line.find('|', position), line.size());
      field = line.substr(position, end - position);
    }
    if (field_count_ < kKeptFields) fields_[field_count_] = field;
    ++field_count_;
    if (end == line.size()) return;
    position = end + 1;
  }
}

// Decodes the quoted field at position into decoded_; returns where the field ends.
size_t RecordLine::Unquote(std::string_view line, size_t position, std::string_view& field) {
  // Decoded text never outgrows the line, so the views into decoded_ stay valid.
  if (decoded_.capacity() < line.size()) decoded_.reserve(line.size());
  const size_t start = decoded_.size();
  size_t i = position + 1;
  while (i < line.size()) {
    if (line[i] == '"') {
      if (i + 1 < line.size() && line[i + 1] == '"') {
        decoded_.push_back('"');
        i += 2;
        continue;
      }
      ++i;
      break;
    }
    decoded_.push_back(line[i++]);
  }
  const size_t end = std::min(line.find('|', i), line.size());
  decoded_.append(line.substr(i, end - i));
  field = std::string_view(decoded_).substr(start);
  return end;
}

RecordDiagnosis DiagnoseRecordLine(std::string_view line) {
  return DiagnoseRecordLine(RecordLine(line));
}

RecordDiagnosis DiagnoseRecordLine(const RecordLine& record) {
  RecordDiagnosis diagnosis;
  if (!record.Complete()) {
    diagnosis.dropped = true;
    if (record.Overlong()) {
      diagnosis.reason = "longer than " + std::to_string(kLongestLine) + " bytes";
    } else if (!record.Blank()) {
      diagnosis.reason = std::to_string(record.FieldCount()) + " field(s), at least " +
                         std::to_string(kMinimumRecordFields) + " needed";
    }
    return diagnosis;
  }
  if (!record.Size()) diagnosis.zero_fields.push_back("Size");
  if (!record.Prefix()) diagnosis.zero_fields.push_back("Prefix");
  if (!record.HeadHash()) diagnosis.zero_fields.push_back("HeadHash");
  if (!record.TailHash()) diagnosis.zero_fields.push_back("TailHash");
  return diagnosis;
}
