#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// First line of every database text.
inline constexpr std::string_view kMagicLine = "DB-Format: (c) by Pelmarix, v1.0.1";

/// Deflates and scrambles text into a database file at path through a temporary file beside
/// it, so that path never holds a half-written database. false with error set on failure.
bool WriteDatabaseFile(const std::string& path, std::string_view text, std::string& error);

/// True when the text before the first LF, trimmed of bytes up to 32, is the magic line.
bool CheckMagicLine(std::string_view text);

/// Decides, as the bytes of the first line arrive, whether the text before the first LF is the
/// magic line once trimmed.
class MagicLineMatcher {
 public:
  /// Takes more bytes of the first line; no LF among them.
  void Feed(std::string_view bytes);
  /// Final: no further bytes can make the line match.
  bool Failed() const { return failed_; }
  bool Matched() const { return !failed_ && matched_ == kMagicLine.size(); }

 private:
  size_t matched_ = 0;
  bool failed_ = false;
};
