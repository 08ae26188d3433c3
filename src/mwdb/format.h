#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// First line of every database text.
inline constexpr std::string_view kMagicLine = "DB-Format: (c) by Pelmarix, v1.0.1";

/// The longest line a database text is read with, in bytes without its line end. A real line
/// is a name, five numbers and an optional note, a few hundred bytes at most; a longer one is
/// dropped as malformed without being held (a first line that long is no magic line), so that no
/// database makes the loader take more memory than its valid records need.
inline constexpr size_t kLongestLine = 64 * 1024;

/// Deflates and scrambles text into a database file at path through a temporary file beside
/// it, so that path never holds a half-written database. false with error set on failure.
bool WriteDatabaseFile(const std::string& path, std::string_view text, std::string& error);

/// True when the text before the first LF, trimmed of bytes up to 32, is the magic line (and
/// that text is no longer than kLongestLine).
bool CheckMagicLine(std::string_view text);

/// Decides, as the bytes of the first line arrive, whether the text before the first LF is the
/// magic line once trimmed; more than kLongestLine bytes of it never are.
class MagicLineMatcher {
 public:
  /// Takes more bytes of the first line; no LF among them.
  void Feed(std::string_view bytes);
  /// Final: no further bytes can make the line match.
  bool Failed() const { return failed_; }
  bool Matched() const { return !failed_ && matched_ == kMagicLine.size(); }

 private:
  size_t matched_ = 0;
  size_t fed_ = 0;
  bool failed_ = false;
};
