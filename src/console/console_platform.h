#pragma once

// What console.cpp needs from the system; console_posix.cpp and console_win.cpp provide it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

/// Bytes that begin a progress line: they return to the line's first column and clear it.
extern const std::string_view kProgressLineStart;

/// Writes all of bytes to standard output, retrying interrupted and partial writes; the error
/// of the write that failed, or none.
std::error_code WriteStandardOutput(std::string_view bytes);

/// Creates the file name in the working directory for writing where no entry of any kind (a
/// link, a pipe, a directory) is under that name; none when the name is taken. Throws
/// std::system_error when the file cannot be created for another reason.
std::optional<intptr_t> CreateLogFile(const std::string& name);

/// Writes all of bytes to the log file; the error of the write that failed, or none.
std::error_code WriteLogFile(intptr_t file, std::string_view bytes);

/// Closes the log file; the error of the close, or none.
std::error_code CloseLogFile(intptr_t file);

/// The column count of the console on standard output; 80 when it is no terminal or tells none.
uint32_t ConsoleColumns();

/// True when the console on standard output has its cursor past the first column of its window;
/// false when it tells nothing (always on Linux, where the terminal is not asked).
bool CursorPastFirstColumn();

/// The processor count from the system's own records; 0 when they tell nothing.
int32_t SystemProcessorCount();
