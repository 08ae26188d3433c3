#pragma once

#include <string>
#include <string_view>

/// Replaces the file at path with bytes through a temporary file beside it, written in full and
/// flushed to disk before it is renamed over path; on failure path is untouched and error says why.
bool WriteFileReplacing(const std::string& path, std::string_view bytes, std::string& error);
