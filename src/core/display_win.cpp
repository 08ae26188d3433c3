#include "core/display.h"

#include <windows.h>

#include "core/wide_path.h"

namespace {

std::string Ansi(std::wstring_view text) {
  if (text.empty()) return {};
  // Without the flag a character the code page lacks becomes a look-alike ("O" for omega); a
  // UTF-8 code page takes no flag at all.
  const UINT code_page = GetACP();
  const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(code_page, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string ansi(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(code_page, flags, text.data(), size, ansi.data(), length, nullptr, nullptr);
  return ansi;
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// text as the system reads it (Utf16), its controls escaped. A surrogate without its pair, which
// a Windows name may hold and no code page has, becomes U+FFFD first, so that its bytes are not
// taken for stray ones.
std::wstring Escaped(std::wstring text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      text[i] = 0xFFFD;
    }
  }
  return Utf16(EscapeControls(Utf8(text)));
}

}  // namespace

std::string DisplayText(const std::string& text) { return Ansi(Escaped(Utf16(text))); }

std::string DisplayPath(const std::string& path) {
  std::wstring wide = Escaped(Utf16(path));
  if (wide.starts_with(kLongUncPrefix)) {
    wide.replace(0, kLongUncPrefix.size(), L"\\\\");
  } else if (wide.starts_with(kLongPathPrefix)) {
    wide.erase(0, kLongPathPrefix.size());
  }
  return Ansi(wide);
}
