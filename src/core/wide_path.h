#pragma once

// Windows only: what the *_win.cpp files share to hand the program's strings to the system's
// wide-character interfaces. Inside the program a Windows path is UTF-8; an unpaired surrogate,
// which a name on disk may hold, is kept as its own three-byte sequence, so that every name the
// system lists converts back to exactly that name.

#include <string>
#include <string_view>

/// text in UTF-16. A byte that begins no UTF-8 sequence is read as a character of the ANSI code
/// page: signature names, which end up in quarantine names, are bytes of no declared encoding.
std::wstring Utf16(std::string_view text);

/// text in UTF-8, unpaired surrogates included; Utf16 of the result is text again.
std::string Utf8(std::wstring_view text);

/// path as the wide-character calls take it: a path in the long form as it is, any other made
/// absolute by the system's rules (AbsolutePath), so that no length limit applies to it either.
std::wstring SystemPath(const std::string& path);

/// Begins a path that the system takes as it is: no normalisation, no length limit.
inline constexpr std::wstring_view kLongPathPrefix = L"\\\\?\\";

/// The same for a network path: \\server\share\... is \\?\UNC\server\share\... in that form.
inline constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
