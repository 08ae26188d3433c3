/*
 * Cuts text at LF, CR or CR LF without searching any byte twice for the same end, and trims bytes
 * up to 32 from both ends of a string.
 */
#include "mwdb/text_lines.h"

#include <cstring>

size_t LineCutter::Find(char end, size_t start, size_t& found) {
  // A remembered hit at or past start is still the next one of its kind, so those bytes are not
  // searched again.
  if (found != kUnknown && found >= start) return found;
  const void* const hit = std::memchr(text_.data() + start, end, text_.size() - start);
  found = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text_.data()) : text_.size();
  searched_ += std::min(found + 1, text_.size()) - start;
  return found;
}

LineCut LineCutter::Cut(size_t start) {
  // The nearer end wins: for "a\r\nb" from 0, CR at 1 beats LF at 2, and the following LF is
  // skipped, so next is 3.
  const size_t end = std::min(Find('\n', start, line_feed_), Find('\r', start, carriage_return_));
  LineCut cut{text_.substr(start, end - start), end, end < text_.size()};
  if (cut.ended) {
    cut.next = end + 1;
    if (text_[end] == '\r' && cut.next < text_.size() && text_[cut.next] == '\n') ++cut.next;
  }
  return cut;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineCutter cutter(text);
  for (size_t start = 0; start < text.size();) {
    const LineCut cut = cutter.Cut(start);
    lines.push_back(cut.line);
    start = cut.next;
  }
  return lines;
}

std::string_view TrimControl(std::string_view text) {
  const auto is_control = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && is_control(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_control(text.back())) text.remove_suffix(1);
  return text;
}
