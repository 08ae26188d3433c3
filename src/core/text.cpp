/*
 * Formats, parses and escapes text: grouped counts, hex both ways, two decimal parsers of
 * different strictness, and control escaping for one-line display. Two compile-time tables map
 * each byte to its hex value or -1, lower case only or either case, so the hex routines look
 * values up rather than branch. EscapeControls uses ValidSequenceLength to tell real UTF-8
 * characters, whose C1 controls it escapes, from stray bytes.
 */
#include "core/text.h"

#include <array>
#include <charconv>
#include <limits>

namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";

// Hex digits to their values, anything else to -1; upper-case ones only when asked.
constexpr std::array<int8_t, 256> HexValues(bool upper_case) {
  // Every entry starts at -1, so a non-digit shows as a negative value; HexDecodeLower ORs the
  // entries together and tests the sign once at the end.
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int digit = 0; digit < 16; ++digit) {
    values[static_cast<unsigned char>(kLowerDigits[digit])] = static_cast<int8_t>(digit);
    if (upper_case) {
      values[static_cast<unsigned char>("0123456789ABCDEF"[digit])] = static_cast<int8_t>(digit);
    }
  }
  return values;
}

constexpr auto kLowerHexValues = HexValues(false);
constexpr auto kAnyCaseHexValues = HexValues(true);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts text (its first byte 0x80 or above), or 0
// when none does: no overlong form, no surrogate, nothing above U+10FFFF.
size_t ValidSequenceLength(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  // Narrowing the second byte's range per lead rejects overlong forms (E0, F0), surrogates (ED)
  // and values past U+10FFFF (F4); leads C0, C1 and F5 up are rejected below.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  // The second byte's allowed range lies within 0x80 to 0xBF, so this also makes it a continuation
  // byte; the later bytes need only that test.
  if (text.size() < length || byte(1) < second_low || byte(1) > second_high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) return 0;
  }
  return length;
}

void AppendHexEscape(std::string& out, const char* prefix, unsigned char byte) {
  out.append(prefix).push_back(kLowerDigits[byte >> 4]);
  out.push_back(kLowerDigits[byte & 0xF]);
}

void AppendControl(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case 0x1B:
      out.append("\\e");
      return;
    default:
      AppendHexEscape(out, "\\x", byte);
  }
}

}  // namespace

std::string FormatCount(int64_t value) {
  // Unsigned magnitude, so that the most negative value has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string grouped = value < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes where a multiple of three digits remains: for 1234567 (7 digits) that is
    // before indices 1 and 4, giving 1.234.567.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  return grouped;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const uint8_t byte : bytes) {
    hex.push_back(kLowerDigits[byte >> 4]);
    hex.push_back(kLowerDigits[byte & 0x0F]);
  }
  return hex;
}

bool HexDecodeLower(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  int invalid = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = kLowerHexValues[static_cast<unsigned char>(text[2 * i])];
    const int low = kLowerHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    // A -1 from either lookup makes invalid negative; out still receives the computed bytes, which
    // is why it is unspecified on false.
    invalid |= high | low;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return invalid >= 0;
}

std::optional<uint64_t> ParseHex64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const int digit = kAnyCaseHexValues[static_cast<unsigned char>(c)];
    // A digit is refused once the top four bits are in use, as the shift would lose them; leading
    // zeros keep value at 0 and pass.
    if (digit < 0 || value >> 60 != 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

std::optional<int32_t> ParseDecimalSaturated(std::string_view text) {
  // from_chars accepts a minus sign but no plus sign.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars ends an out-of-range number after its last digit, so "99999999999" passes this test
  // and saturates below, while "12abc" is refused here.
  if (stop != end || text.empty()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    return text[0] == '-' ? std::numeric_limits<int32_t>::min()
                          : std::numeric_limits<int32_t>::max();
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseDecimalExact(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Unsigned overflow guard; the signed bound follows, where a minus allows one more than
    // INT64_MAX, reached through unsigned negation.
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      AppendControl(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out.push_back(text[i++]);
    } else if (const size_t length = ValidSequenceLength(text.substr(i)); length == 0) {
      if (byte <= 0x9F) {
        AppendHexEscape(out, "\\x", byte);
      } else {
        out.push_back(text[i]);
      }
      ++i;
    } else if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      AppendHexEscape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}
