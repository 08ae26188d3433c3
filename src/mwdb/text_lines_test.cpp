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
      LineSplitter splitter;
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
