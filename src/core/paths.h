#pragma once

#include <string>

/// True when an entry that is not a directory exists at path (symbolic links followed).
bool FileExists(const std::string& path);

/// True when any directory entry exists at path, a dangling symbolic link included.
bool EntryExists(const std::string& path);

/// True when path names a directory (a symbolic link to one counts).
bool DirectoryExists(const std::string& path);

/// path made absolute against the working directory; "." and ".." removed textually, links not
/// resolved. Only the system's separators separate: on Linux "\" is part of a name.
std::string AbsolutePath(const std::string& path);

/// The directory of the running program file, absolute, ending in a separator.
std::string ProgramDirectory();

/// Where name is found: itself, then beside the program, then along PATH (or Path); the name
/// unchanged when it is found nowhere.
std::string FindDataFile(const std::string& name);

/// Creates directory path and every missing parent; true when it exists afterwards.
bool CreateDirectories(const std::string& path);
