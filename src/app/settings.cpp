/*
 * Holds the run's single settings instance and abort flag, plus two text helpers: FormatCount
 * groups digits with dots, and ParseDecimal reads a signed decimal and saturates values outside
 * the 32-bit range.
 */
#include "app/settings.h"

#include <charconv>
#include <limits>

RunSettings Settings;
bool ScanAborted = false;

std::string FormatCount(int64_t value) {
  // Unsigned magnitude, so that the most negative value has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string grouped = value < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dot goes before each digit whose count of remaining digits is a multiple of three, so
    // 1234567 gives 1.234.567.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  return grouped;
}

std::optional<int32_t> ParseDecimal(std::string_view text) {
  // from_chars accepts a minus sign but no plus sign.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (stop != end || text.empty()) return std::nullopt;
  // from_chars still consumes every digit on overflow, so "-99999999999" arrives here and yields
  // the 32-bit minimum.
  if (error == std::errc::result_out_of_range) {
    return text[0] == '-' ? std::numeric_limits<int32_t>::min()
                          : std::numeric_limits<int32_t>::max();
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}
