#include "core/display.h"

#include <windows.h>

#include <algorithm>

#include "core/wide_path.h"

namespace {

// A character past the 16-bit range is two UTF-16 units, and the conversion makes a "?" of each:
// such a character that the code page lacks is one "?" in the text handed to it instead.
std::wstring OneUnitForEachMissingPair(std::wstring_view text, UINT code_page, DWORD flags) {
  std::wstring units;
  units.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (i + 1 < text.size() && IS_SURROGATE_PAIR(text[i], text[i + 1])) {
      char bytes[8];
      BOOL missing = FALSE;
      WideCharToMultiByte(code_page, flags, &text[i], 2, bytes, sizeof bytes, nullptr, &missing);
      if (missing) {
        units.push_back(L'?');
        ++i;
        continue;
      }
    }
    units.push_back(text[i]);
  }
  return units;
}

std::string Ansi(std::wstring_view text) {
  if (text.empty()) return {};
  // Without the flag a character the code page lacks becomes a look-alike ("O" for omega); a
  // UTF-8 code page takes no flag at all, and lacks no character.
  const UINT code_page = GetACP();
  const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  std::wstring paired;
  if (code_page != CP_UTF8 &&
      std::any_of(text.begin(), text.end(), [](wchar_t unit) { return IS_HIGH_SURROGATE(unit); })) {
    paired = OneUnitForEachMissingPair(text, code_page, flags);
    text = paired;
  }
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

size_t DisplayedCharacterStart(std::string_view displayed, size_t at) {
  if (GetACP() != CP_UTF8) return at;
  while (at < displayed.size() && (static_cast<unsigned char>(displayed[at]) & 0xC0) == 0x80) ++at;
  return at;
}
