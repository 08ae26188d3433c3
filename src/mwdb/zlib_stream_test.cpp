/*
 * Checks that Deflate output inflates back to the same text and that bytes after the stream are
 * ignored. Also checks that every kind of damaged or foreign input gives no result.
 */
#include "mwdb/zlib_stream.h"

#include <gtest/gtest.h>

namespace {

// Text of many distinct lines, about 12 bytes a line.
std::string SampleText(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  return text;
}

TEST(InflateTest, RoundTripAndTrailingBytesIgnored) {
  const std::string text = SampleText(30000);  // inflates to more than one output buffer
  const std::string compressed = Deflate(text);
  EXPECT_LT(compressed.size(), text.size());
  EXPECT_EQ(Inflate(compressed), text);
  EXPECT_EQ(Inflate(compressed + "trailing garbage"), text);
  // An empty text still makes a full stream, which inflates to an empty string.
  EXPECT_EQ(Inflate(Deflate("")), "");
}

TEST(InflateTest, FailsOnEveryDamagedStream) {
  const std::string good = Deflate(SampleText(200));
  auto flipped = [&good](size_t position) {
    std::string bad = good;
    // XOR with 0x55 changes any byte, so each flipped case differs from the good stream.
    bad[position] = static_cast<char>(bad[position] ^ 0x55);
    return bad;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"bad header", flipped(0)},
      {"preset dictionary flag", std::string("\x78\xBB") + good.substr(2)},
      {"corrupt data", flipped(good.size() / 2)},
      {"Adler-32 mismatch", flipped(good.size() - 1)},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"truncated to the header", good.substr(0, 2)},
      {"plain text", SampleText(1)},
  };
  // Each must fail outright rather than return partial text.
  for (const auto& c : cases) EXPECT_FALSE(Inflate(c.bytes).has_value()) << c.what;
}

}  // namespace
