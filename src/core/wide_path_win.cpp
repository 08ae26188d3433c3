/*
 * Converts between the program's UTF-8 strings and Windows UTF-16, and builds wide paths. Utf16
 * decodes with DecodeSequence and falls back to the ANSI code page one byte at a time; Utf8
 * encodes with AppendUtf8, joining surrogate pairs and writing a lone surrogate as its own
 * three-byte form, which DecodeSequence accepts, so the two convert back and forth.
 */
#include "core/wide_path.h"

#include <windows.h>

#include "core/paths.h"

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the UTF-8 sequence at text[i] and its length in bytes; a length of 0 when
// no valid sequence begins there (overlong forms and values past U+10FFFF are not valid).
char32_t DecodeSequence(std::string_view text, size_t i, size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // Lead bytes 0x80 to 0xBF and 0xF8 up start nothing; C0 and C1 get length 2 but then fail the
  // overlong check.
  length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) {
    length = 0;
    return 0;
  }
  // Keeps the payload bits of the lead: for length 3, 0x7F >> 3 is 0x0F, so lead E6 contributes 6.
  char32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if (!IsContinuation(byte)) {
      length = 0;
      return 0;
    }
    code = (code << 6) | (byte & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Surrogate values are not refused here, so ED A0 80 decodes to 0xD800.
  if (code < kSmallest[length] || code > 0x10FFFF) length = 0;
  return code;
}

wchar_t AnsiCharacter(char byte) {
  wchar_t wide = 0xFFFD;
  MultiByteToWideChar(CP_ACP, 0, &byte, 1, &wide, 1);
  return wide;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::wstring Utf16(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      wide.push_back(static_cast<wchar_t>(text[i++]));
      continue;
    }
    size_t length = 0;
    const char32_t code = DecodeSequence(text, i, length);
    if (length == 0) {
      wide.push_back(AnsiCharacter(text[i++]));
      continue;
    }
    if (code < 0x10000) {
      wide.push_back(static_cast<wchar_t>(code));
    } else {
      // For U+1D11E, less 0x10000 is 0xD11E; its top ten bits 0x34 give D834 and its low ten bits
      // 0x11E give DD1E.
      wide.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
    i += length;
  }
  return wide;
}

std::string Utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // A high surrogate with no low one after it, or a lone low one, takes the else branch and is
    // written as a three-byte sequence.
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::wstring SystemPath(const std::string& path) {
  // A path already in long form is converted as it is, without AbsolutePath.
  if (path.starts_with("\\\\?\\")) return Utf16(path);
  return Utf16(AbsolutePath(path));
}
