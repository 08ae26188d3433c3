#pragma once

// What the console and the log show of the strings the program holds. On Windows those are
// UTF-8, and a path may be in the long form, while the console and the log take the ANSI code
// page; Linux prints the bytes it holds. Either way no control character of a name reaches
// them as it is (EscapeControls).

#include <string>
#include <string_view>

#include "core/text.h"

#ifdef _WIN32
/// text, its controls escaped, in the ANSI code page; a character that the code page lacks
/// becomes "?" (never a look-alike, which could name another file).
std::string DisplayText(const std::string& text);

/// path as its user knows it: DisplayText of it without the long-form prefix.
std::string DisplayPath(const std::string& path);

/// The first offset at or after at where a character of displayed text starts (a byte of a
/// UTF-8 code page's sequence is passed over; a single-byte code page's byte is a character).
size_t DisplayedCharacterStart(std::string_view displayed, size_t at);
#else
/// text, its controls escaped.
inline std::string DisplayText(const std::string& text) { return EscapeControls(text); }

/// path, its controls escaped.
inline std::string DisplayPath(const std::string& path) { return EscapeControls(path); }

/// The first offset at or after at where a UTF-8 character of displayed text starts, so that a
/// cut there splits no sequence.
inline size_t DisplayedCharacterStart(std::string_view displayed, size_t at) {
  while (at < displayed.size() && (static_cast<unsigned char>(displayed[at]) & 0xC0) == 0x80) ++at;
  return at;
}
#endif
