#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// First line of every database text.
inline constexpr std::string_view kMagicLine = "DB-Format: (c) by Pelmarix, v1.0.1";

/// The keystream key and block separator fixed when the program was built.
std::string_view DatabaseKey();
char DatabaseKeySeparator();

/// length bytes of keystream: SHA-1(key + separator + k) for k = 0, 1, ... laid end to end.
std::string Keystream(std::string_view key, size_t length);

/// bytes exclusive-or the keystream of key; scrambles and unscrambles alike.
std::string Descramble(std::string_view bytes, std::string_view key);

/// The content of the one zlib stream at the start of compressed (bytes after it are ignored);
/// none on a bad header, corrupt data, a checksum mismatch or input that ends early.
std::optional<std::string> Inflate(std::string_view compressed);

/// One zlib stream holding text (what the database tool writes).
std::string Deflate(std::string_view text);

/// Unscrambles and inflates a whole database file; false (text empty) when there is no file
/// at path, it cannot be read, or it is not a valid scrambled zlib stream.
bool ReadDatabaseText(const std::string& path, std::string& text);

/// Deflates and scrambles text into a database file at path through a temporary file beside
/// it, so that path never holds a half-written database. false with error set on failure.
bool WriteDatabaseFile(const std::string& path, std::string_view text, std::string& error);

/// True when the text before the first LF, trimmed of bytes up to 32, is the magic line.
bool CheckMagicLine(std::string_view text);

/// Lines of a database text: LF, CR LF or a lone CR end a line; a final line end does not
/// start another line. The views point into text.
std::vector<std::string_view> SplitLines(std::string_view text);

/// text without bytes up to 32 at either end.
std::string_view TrimControl(std::string_view text);
