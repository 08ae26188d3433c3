#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/file_io.h"

/// Opens the database file at path for StreamOpenDatabase and takes its status; false when it is
/// missing, unreadable, not a regular file, or refused: a file that a process running as root
/// must not rely on (RootTrustProblem of the opened file) is refused before any of it is read,
/// and refusal then says why (empty otherwise).
bool OpenDatabaseFile(const std::string& path, ReadOnlyFile& file, FileStatus& status,
                      std::string& refusal);

/// StreamDatabaseText for a database file OpenDatabaseFile opened.
bool StreamOpenDatabase(ReadOnlyFile& file,
                        const std::function<bool(std::string_view)>& on_text);

/// Reads, unscrambles and inflates the database file at path, handing its text to on_text in
/// pieces while a second thread unscrambles and inflates ahead; false when the file is missing
/// or unreadable, is refused, is no valid scrambled zlib stream, or on_text returned false.
/// A file that a process running as root must not rely on (RootTrustProblem of the opened file)
/// is refused before any of it is read: refusal then says why, and is empty otherwise.
bool StreamDatabaseText(const std::string& path,
                        const std::function<bool(std::string_view)>& on_text,
                        std::string& refusal);

/// Unscrambles and inflates a whole database file; false (text empty) when there is no file
/// at path, it cannot be read, is refused (refusal says why, as above), or it is not a valid
/// scrambled zlib stream.
bool ReadDatabaseText(const std::string& path, std::string& text, std::string& refusal);
