#include "core/display.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

TEST(DisplayTest, PathsArePrintedInTheAnsiCodePageWithoutTheLongFormPrefix) {
  if (GetACP() != 1252) GTEST_SKIP() << "the cases are written for code page 1252";
  const struct {
    std::string path;
    std::string printed;
  } cases[] = {
      {"\\\\?\\C:\\dir\\file", "C:\\dir\\file"},
      {"\\\\?\\UNC\\server\\share\\file", "\\\\server\\share\\file"},
      {"relative\\file", "relative\\file"},
      {"\\\\?\\C:\\\xC3\xBC.bin", "C:\\\xFC.bin"},
      // No look-alike: "O" for omega would name another file.
      {"\\\\?\\C:\\\xCE\xA9.bin", "C:\\?.bin"},
      {"\\\\?\\C:\\\xE6\x97\xA5\xE6\x9C\xAC", "C:\\??"},
      {"\\\\?\\C:\\\xED\xA0\x80", "C:\\?"},
      // Controls are escaped before the conversion, as on Linux.
      {"\\\\?\\C:\\a\nb\x1b[2J\xC2\x9B.bin", "C:\\a\\nb\\e[2J\\u009b.bin"},
      // One "?" for a character past the 16-bit range, which is two UTF-16 units.
      {"\\\\?\\C:\\emoji\xF0\x9F\x98\x80", "C:\\emoji?"},
      {"\\\\?\\C:\\\xF0\x9F\x98\x80\xED\xA0\x80\xF0\x9F\x98\x80.bin", "C:\\???.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayPath(c.path), c.printed) << c.path;
  // Text as the user typed it keeps everything but its encoding.
  EXPECT_EQ(DisplayText("\\\\?\\C:\\\xCE\xA9\xC3\xBC"), "\\\\?\\C:\\?\xFC");
  EXPECT_EQ(DisplayText("q\r\x7f"), "q\\r\\x7f");
}

}  // namespace
