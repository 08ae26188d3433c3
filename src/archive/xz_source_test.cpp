#include "archive/xz_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

constexpr uint64_t kLimit = 1 << 20;

// Text of size bytes that compresses, and spans several of the source's output blocks.
std::string Text(size_t size, char seed) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * seed) + "\n";
  text.resize(size);
  return text;
}

// One xz stream of data; preset 0 asks for a 256 KiB dictionary, preset 6 for 8 MiB.
std::string Xz(const std::string& data, uint32_t preset) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t used = 0;
  const lzma_ret result = lzma_easy_buffer_encode(
      preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
      data.size(), reinterpret_cast<uint8_t*>(out.data()), &used, out.size());
  EXPECT_EQ(result, LZMA_OK);
  out.resize(used);
  return out;
}

// Compressed bytes handed on step at a time; -1 once past fail_at, if set.
struct Feed {
  const std::string& data;
  size_t step;
  size_t fail_at = std::string::npos;
  size_t at = 0;

  static int64_t Upstream(void* context, const void** block) {
    auto& feed = *static_cast<Feed*>(context);
    if (feed.at >= feed.fail_at) return -1;
    const size_t count = std::min(feed.step, feed.data.size() - feed.at);
    *block = feed.data.data() + feed.at;
    feed.at += count;
    return static_cast<int64_t>(count);
  }
};

struct Unpacked {
  std::string out;
  std::string error;
  bool refused = false;
};

Unpacked Unpack(Feed feed) {
  XzSource source(Feed::Upstream, &feed, kLimit, "refused");
  Unpacked result;
  for (;;) {
    const void* block = nullptr;
    const int64_t count = source.Read(&block);
    if (count < 0) {
      result.error = source.Error();
      result.refused = source.MemoryRefused();
      return result;
    }
    if (count == 0) return result;
    result.out.append(static_cast<const char*>(block), static_cast<size_t>(count));
  }
}

TEST(XzSourceTest, UnpacksWithinItsMemoryLimitOrRefuses) {
  const std::string first = Text(200000, 3);
  const std::string second = Text(70000, 7);
  const std::string one = Xz(first, 0);
  const std::string two = one + Xz(second, 0);
  std::string damaged = one;
  damaged[damaged.size() / 2] ^= 0x55;
  const struct {
    const char* what;
    const std::string& data;
    size_t step;
    size_t fail_at;
    std::string out;  // when it does not fail
    std::string error;
    bool refused;
  } cases[] = {
      {"one stream, a byte at a time", one, 1, std::string::npos, first, "", false},
      {"one stream, at once", one, one.size(), std::string::npos, first, "", false},
      {"two streams one after the other", two, 7, std::string::npos, first + second, "", false},
      {"a dictionary larger than the limit", Xz(first, 6), 4096, std::string::npos, "",
       "refused", true},
      {"a stream cut short", one.substr(0, one.size() - 10), 4096, std::string::npos, "",
       "xz data truncated", false},
      {"a stream damaged", damaged, 4096, std::string::npos, "", "xz data damaged", false},
      {"its source failing", one, 100, 1000, "", "its data could not be read", false},
      {"no stream at all", first, 4096, std::string::npos, "", "xz data damaged", false},
  };
  for (const auto& [what, data, step, fail_at, out, error, refused] : cases) {
    const Unpacked unpacked = Unpack({data, step, fail_at});
    EXPECT_EQ(unpacked.error, error) << what;
    EXPECT_EQ(unpacked.refused, refused) << what;
    // What came before a failure was handed on: a stream cut in its index has given all.
    if (error.empty()) {
      EXPECT_TRUE(unpacked.out == out) << what << ": " << unpacked.out.size() << " bytes";
    }
  }
}

// Nested streams share one bound: an outer one keeps what it holds and gets no more.
TEST(XzSourceTest, ALimitLowersToWhatTheDecoderHoldsAndNoFurther) {
  const std::string data = Xz(Text(200000, 5), 0);
  Feed feed{data, 4096};
  XzSource source(Feed::Upstream, &feed, kLimit, "refused");
  const void* block = nullptr;
  ASSERT_GT(source.Read(&block), 0);
  const uint64_t used = source.MemoryUsed();
  EXPECT_GT(used, uint64_t{256} << 10);
  EXPECT_FALSE(source.SetMemoryLimit(used / 2));
  EXPECT_TRUE(source.SetMemoryLimit(used));
  while (source.Read(&block) > 0) {
  }
  EXPECT_EQ(source.Error(), "");
}

}  // namespace
