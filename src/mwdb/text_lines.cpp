#include "mwdb/text_lines.h"

#include <cstring>

LineCut CutLine(std::string_view text, size_t start) {
  const char* const begin = text.data() + start;
  const size_t rest = text.size() - start;
  const void* const line_feed = std::memchr(begin, '\n', rest);
  size_t length = line_feed ? static_cast<size_t>(static_cast<const char*>(line_feed) - begin) : rest;
  if (const void* const carriage_return = std::memchr(begin, '\r', length)) {
    length = static_cast<size_t>(static_cast<const char*>(carriage_return) - begin);
  }
  const size_t end = start + length;
  LineCut cut{text.substr(start, length), end, end < text.size()};
  if (cut.ended) {
    cut.next = end + 1;
    if (text[end] == '\r' && cut.next < text.size() && text[cut.next] == '\n') ++cut.next;
  }
  return cut;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const LineCut cut = CutLine(text, start);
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
