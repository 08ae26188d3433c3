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

}  // namespace

std::string DisplayText(const std::string& text) { return Ansi(Utf16(EscapeControls(text))); }

std::string DisplayPath(const std::string& path) {
  std::wstring wide = Utf16(EscapeControls(path));
  if (wide.starts_with(kLongUncPrefix)) {
    wide.replace(0, kLongUncPrefix.size(), L"\\\\");
  } else if (wide.starts_with(kLongPathPrefix)) {
    wide.erase(0, kLongPathPrefix.size());
  }
  return Ansi(wide);
}
