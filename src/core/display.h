#pragma once

// What the console and the log show of the strings the program holds. On Windows those are
// UTF-8, and a path may be in the long form, while the console and the log take the ANSI code
// page; Linux prints the bytes it holds.

#include <string>

#ifdef _WIN32
/// text in the ANSI code page; a character that the code page lacks becomes "?" (never a
/// look-alike, which could name another file).
std::string DisplayText(const std::string& text);

/// path as its user knows it: DisplayText of it without the long-form prefix.
std::string DisplayPath(const std::string& path);
#else
/// text itself.
inline const std::string& DisplayText(const std::string& text) { return text; }

/// path itself.
inline const std::string& DisplayPath(const std::string& path) { return path; }
#endif
