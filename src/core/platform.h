#pragma once

// The only place where the two systems' path and line conventions, and the names the programs
// give their builds, differ.
#ifdef _WIN32
inline constexpr const char* kPlatformName = "Win-x86_64";
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathListSeparator = ';';
inline constexpr const char* kLineEnd = "\r\n";
// The fingerprint cache trusts status-change times, which Linux file systems alone are chosen for.
inline constexpr bool kFingerprintCacheAvailable = false;
// "/?" asks a console program of this system for its usage.
inline constexpr bool kSlashAsksForHelp = true;
#else
inline constexpr const char* kPlatformName = "Linux-x86_64";
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kLineEnd = "\n";
inline constexpr bool kFingerprintCacheAvailable = true;
// Here "/?" is a path.
inline constexpr bool kSlashAsksForHelp = false;
#endif
