#pragma once

#include <string>
#include <string_view>

#include "mwdb/file_io.h"

/// True when an entry that is not a directory exists at path (symbolic links followed).
bool FileExists(const std::string& path);

/// True when any directory entry exists at path, a dangling symbolic link included.
bool EntryExists(const std::string& path);

/// True when path names a directory (a symbolic link to one counts).
bool DirectoryExists(const std::string& path);

/// path made absolute against the working directory; "." and ".." removed textually, links not
/// resolved. On Linux "\" also separates and is written as "/".
std::string AbsolutePath(const std::string& path);

/// The directory of the running program file, absolute, ending in a separator.
std::string ProgramDirectory();

/// Where name is found: itself, then beside the program, then along PATH (or Path); the name
/// unchanged when it is found nowhere.
std::string FindDataFile(const std::string& name);

/// Creates directory path and every missing parent; true when it exists afterwards.
bool CreateDirectories(const std::string& path);

/// path itself when nothing exists under it (any directory entry counts as taken, a dangling
/// symbolic link and a directory included); otherwise dir/base_n.ext for the first free n.
std::string UniqueFileName(const std::string& path);

enum class CopyOutcome { Copied, TargetExists, Failed };

/// Copies the content of the open source into target, which is created exclusively: an existing
/// entry under target (a link included) is never followed nor truncated, the result is
/// TargetExists. Copied only once the whole content has reached the disk; a copy that fails
/// midway leaves the partial target in place. Never throws, prints nothing.
CopyOutcome CopyFileData(const ReadOnlyFile& source, const std::string& target);

/// Replaces the file at path with bytes through a temporary file beside it, written in full and
/// flushed to disk before it is renamed over path; on failure path is untouched and error says why.
bool WriteFileReplacing(const std::string& path, std::string_view bytes, std::string& error);
