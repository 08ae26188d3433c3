#include "core/wide_path.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

TEST(WidePathTest, Utf8AndUtf16ConvertBothWays) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"C:\\plain", L"C:\\plain"},
      {"\xC3\xBC", L"\u00FC"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
      {"\xF0\x9D\x84\x9E", L"\U0001D11E"},
      // Unpaired surrogates, which a Windows name may hold, survive the round trip.
      {"\xED\xA0\x80", std::wstring(1, static_cast<wchar_t>(0xD800))},
      {"a\xED\xB0\x80z", L"a" + std::wstring(1, static_cast<wchar_t>(0xDC00)) + L"z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(WidePathTest, BytesThatBeginNoSequenceAreReadInTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "the cases are written for code page 1252";
  const struct {
    std::string bytes;
    std::wstring utf16;
  } cases[] = {
      {"caf\xE9", L"caf\u00E9"},
      {"\xC0\x80", L"\u00C0\u20AC"},                      // an overlong form
      {"\xE6\x97", L"\u00E6\u2014"},                      // a sequence cut short
      {"\xF8\x88\x80\x80", L"\u00F8\u02C6\u20AC\u20AC"},  // no such lead byte
      {"\xF4\x90\x80\x80", L"\u00F4\u0090\u20AC\u20AC"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16(c.bytes), c.utf16) << c.bytes;
}

}  // namespace
