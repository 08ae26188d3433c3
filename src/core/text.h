#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// "#,##0" with "." between groups of three digits; a leading minus for negatives.
std::string FormatCount(int64_t value);

/// bytes as lower-case hexadecimal digits, two per byte.
std::string HexEncode(std::span<const uint8_t> bytes);

/// Fills out from exactly 2 × out.size() lower-case hex digits; false (out unspecified) for any
/// other text, upper-case digits included.
bool HexDecodeLower(std::string_view text, std::span<uint8_t> out);

/// Unsigned hexadecimal without sign, prefix or blanks, either case, within 64 bits; none
/// otherwise.
std::optional<uint64_t> ParseHex64(std::string_view text);

/// A command-line count: a decimal integer with an optional sign and nothing else, saturated
/// to the 32-bit range; none when text is anything else (empty, blanks, other characters).
std::optional<int32_t> ParseDecimalSaturated(std::string_view text);

/// A record field: blanks (space, tab) then one optional sign and decimal digits, nothing
/// after them; none when the value does not fit in 64 bits or text is anything else.
std::optional<int64_t> ParseDecimalExact(std::string_view text);
