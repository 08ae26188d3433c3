#include "mwdb/text_lines.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitLinesTest, AllThreeLineEndsAndNoLineAfterTheLastEnd) {
  using Lines = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Lines expected;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\nb\n", {"a", "", "b"}},
      {"a\n\r\n\rb", {"a", "", "", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.text), c.expected) << c.text;

    // The loader gets its text in pieces: every cut must give the same lines.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      std::vector<std::string> pieces_lines;
      LineSplitter splitter(c.text.size());
      auto collect = [&](std::string_view line) { pieces_lines.emplace_back(line); };
      splitter.Feed(c.text.substr(0, cut), collect);
      splitter.Feed("", collect);
      splitter.Feed(c.text.substr(cut), collect);
      splitter.Finish(collect);
      EXPECT_EQ(pieces_lines, std::vector<std::string>(c.expected.begin(), c.expected.end()))
          << c.text << " cut at " << cut;
    }
  }
}

// A line longer than the longest kept is never held whole: when pieces cut it, it comes out cut
// to one byte more than the longest kept, and when it lies in one piece, whole; too long either way.
TEST(LineSplitterTest, CutsALineLongerThanTheLongestKept) {
  const std::string text = "abcdefgh\nabc\r\n" + std::string(100, 'z') + "\nabcd";
  const std::vector<std::string> expected = {"abcde", "abc", "zzzzz", "abcd"};
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    std::vector<std::string> lines;
    LineSplitter splitter(4);
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    for (size_t start = 0; start < text.size(); start += piece) {
      splitter.Feed(std::string_view(text).substr(start, piece), collect);
    }
    splitter.Finish(collect);
    ASSERT_EQ(lines.size(), expected.size()) << "pieces of " << piece;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, 5), expected[i]) << "pieces of " << piece;
    }
    if (piece <= 100) {
      EXPECT_EQ(lines[2], "zzzzz") << "pieces of " << piece;
    }
  }
}

// Each byte is searched at most once for each kind of line end, however the lines end: a text
// of lone CRs ending in one LF once cost a search to that LF for every line.
TEST(LineCutterTest, SearchesEachByteAtMostTwice) {
  const std::string many_lines(100000, '\r');
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"CR", many_lines},
      {"CR then LF", many_lines + "\n"},
      {"LF then CR", std::string(100000, '\n') + "\r"},
      {"CR LF", [] {
         std::string text;
         for (int i = 0; i < 50000; ++i) text += "ab\r\n";
         return text;
       }()},
      {"CR and LF by turns", [] {
         std::string text;
         for (int i = 0; i < 50000; ++i) text += "a\rb\n";
         return text;
       }()},
  };
  for (const auto& c : cases) {
    LineCutter cutter(c.text);
    size_t lines = 0;
    for (size_t start = 0; start < c.text.size(); ++lines) start = cutter.Cut(start).next;
    EXPECT_EQ(lines, SplitLines(c.text).size()) << c.name;
    EXPECT_LE(cutter.BytesSearched(), 2 * c.text.size()) << c.name;
  }
}

TEST(TrimControlTest, RemovesBytesUpToSpaceAtBothEnds) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {" \t\r\n\x01", ""},
      {"  2026-01-15\t", "2026-01-15"},
      {"a b", "a b"},
      {"\x7F"
       "a\xA0",
       "\x7F"
       "a\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimControl(c.text), c.expected);
}

}  // namespace
