#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// One line cut from a text: the line without its end, where the next line starts, and whether
/// a line end (LF, CR LF or CR) followed it.
struct LineCut {
  std::string_view line;
  size_t next = 0;
  bool ended = false;
};

/// Cuts one text into its lines, first to last. Where each kind of line end lies next is
/// remembered, so that every byte is searched at most once for each: linear whatever the line
/// ends (a search for the next LF alone would run to the text's end again at every lone CR).
class LineCutter {
 public:
  explicit LineCutter(std::string_view text) : text_(text) {}

  /// The line that starts at start (start < text.size(), and no less than the last call's).
  LineCut Cut(size_t start);
  /// Bytes searched so far, at most twice the text's size.
  size_t BytesSearched() const { return searched_; }

 private:
  static constexpr size_t kUnknown = std::string_view::npos;

  // The first position of end from start on (text_.size() when there is none).
  size_t Find(char end, size_t start, size_t& found);

  std::string_view text_;
  size_t line_feed_ = kUnknown;
  size_t carriage_return_ = kUnknown;
  size_t searched_ = 0;
};

/// Splits a text that arrives in pieces into the same lines as SplitLines does for the whole,
/// except that a line longer than the longest line kept is never held whole: it comes out cut
/// to one byte more than that, still too long to be mistaken for a line of its own length.
class LineSplitter {
 public:
  explicit LineSplitter(size_t longest_kept) : longest_kept_(longest_kept) {}

  /// Calls on_line with every line that piece completes; the view lives only during the call.
  template <class OnLine>
  void Feed(std::string_view piece, OnLine&& on_line) {
    size_t start = 0;
    if (skip_lf_ && !piece.empty()) {
      skip_lf_ = false;
      if (piece[0] == '\n') start = 1;
    }
    LineCutter cutter(piece);
    while (start < piece.size()) {
      const LineCut cut = cutter.Cut(start);
      if (!cut.ended) {
        Keep(cut.line);
        return;
      }
      if (partial_.empty()) {
        on_line(cut.line);
      } else {
        Keep(cut.line);
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      // A CR at the very end of a piece may be the first half of a CR LF.
      skip_lf_ = cut.next == piece.size() && piece.back() == '\r';
      start = cut.next;
    }
  }

  /// Ends the text: hands out its last line if no line end closed it.
  template <class OnLine>
  void Finish(OnLine&& on_line) {
    if (!partial_.empty()) on_line(std::string_view(partial_));
    partial_.clear();
    skip_lf_ = false;
  }

 private:
  void Keep(std::string_view text) {
    const size_t held = std::min(partial_.size(), longest_kept_ + 1);
    partial_.append(text.substr(0, longest_kept_ + 1 - held));
  }

  size_t longest_kept_;
  std::string partial_;
  bool skip_lf_ = false;
};

/// Lines of a text: LF, CR LF or a lone CR end a line; a final line end does not
/// start another line. The views point into text.
std::vector<std::string_view> SplitLines(std::string_view text);

/// text without bytes up to 32 at either end.
std::string_view TrimControl(std::string_view text);
