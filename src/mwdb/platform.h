#pragma once

// The only place where the two systems' path and line conventions differ.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathListSeparator = ';';
inline constexpr const char* kLineEnd = "\r\n";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kLineEnd = "\n";
#endif
