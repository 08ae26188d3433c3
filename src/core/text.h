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

/// text as a console or log line may show it: no character in it can end the line or steer a
/// terminal. TAB, LF, CR and ESC become \t, \n, \r and \e; any other C0 control and DEL become
/// \xNN; a C1 control (U+0080 to U+009F, as UTF-8) becomes \u00NN; a byte 0x80 to 0x9F outside
/// any valid UTF-8 sequence becomes \xNN (lower-case hex digits throughout). Everything else is
/// kept byte for byte: a backslash, other invalid UTF-8, any text without controls.
std::string EscapeControls(std::string_view text);
