#pragma once

#include <functional>
#include <string>
#include <string_view>

/// Reads, unscrambles and inflates the database file at path, handing its text to on_text in
/// pieces while a second thread unscrambles and inflates ahead; false when the file is missing
/// or unreadable, is no valid scrambled zlib stream, or on_text returned false.
bool StreamDatabaseText(const std::string& path,
                        const std::function<bool(std::string_view)>& on_text);

/// Unscrambles and inflates a whole database file; false (text empty) when there is no file
/// at path, it cannot be read, or it is not a valid scrambled zlib stream.
bool ReadDatabaseText(const std::string& path, std::string& text);
