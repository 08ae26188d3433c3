#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Fields a record line needs to be kept.
inline constexpr size_t kMinimumRecordFields = 6;

/// One record line split into its fields and read as the loader and the database tool both see
/// it. The views point into the line or into the object; valid while both live.
class RecordLine {
 public:
  explicit RecordLine(std::string_view line);

  /// Longer than kLongestLine: malformed, neither split nor looked into.
  bool Overlong() const { return overlong_; }
  bool Blank() const { return blank_; }
  size_t FieldCount() const { return field_count_; }
  /// Not overlong, not blank and at least six fields: the line makes an entry.
  bool Complete() const { return !blank_ && field_count_ >= kMinimumRecordFields; }
  std::string_view Name() const { return fields_[0]; }
  std::optional<int64_t> Size() const;
  std::optional<uint64_t> Prefix() const;
  std::optional<uint64_t> HeadHash() const;
  std::optional<uint64_t> TailHash() const;
  std::string_view Sha1() const { return fields_[5]; }
  /// Empty when the line has only six fields.
  std::string_view Extra() const { return fields_[6]; }

 private:
  static constexpr size_t kKeptFields = 7;

  void Split(std::string_view line);
  size_t Unquote(std::string_view line, size_t position, std::string_view& field);

  bool overlong_;
  bool blank_;
  size_t field_count_ = 0;
  std::string_view fields_[kKeptFields];
  std::string decoded_;
};

/// Why a record line was dropped or which of its fields read as 0.
struct RecordDiagnosis {
  bool dropped = false;           ///< blank, overlong, or fewer than six fields
  std::string reason;             ///< for a dropped non-blank line
  std::vector<std::string> zero_fields;  ///< names of numeric fields that were not valid numbers
};

/// What loading makes of a line, for the database tool's check.
RecordDiagnosis DiagnoseRecordLine(std::string_view line);
/// The same for a line already split.
RecordDiagnosis DiagnoseRecordLine(const RecordLine& record);
