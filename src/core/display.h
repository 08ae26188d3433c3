#pragma once

// What the console and the log show of the strings the program holds. On Windows those are
// UTF-8, and a path may be in the long form, while the console and the log take the ANSI code
// page; Linux prints the bytes it holds. Either way no control character of a name reaches
// them as it is (EscapeControls).

#include <string>

#include "core/text.h"

#ifdef _WIN32
/// text, its controls escaped, in the ANSI code page; a character that the code page lacks
/// becomes "?" (never a look-alike, which could name another file).
std::string DisplayText(const std::string& text);

/// path as its user knows it: DisplayText of it without the long-form prefix.
std::string DisplayPath(const std::string& path);
#else
/// text, its controls escaped.
inline std::string DisplayText(const std::string& text) { return EscapeControls(text); }

/// path, its controls escaped.
inline std::string DisplayPath(const std::string& path) { return EscapeControls(path); }
#endif
