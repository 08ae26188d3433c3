#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "console/console.h"
#include "console/console_platform.h"
#include "core/wide_path.h"

// The console has no erase sequence of its own: a carriage return and the new text overwrite it.
const std::string_view kProgressLineStart = "\r";

namespace {

// Every line end is written by the program itself; text mode would turn its CR LF into CR CR LF.
struct BinaryStandardOutput {
  BinaryStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }
} binary_standard_output;

std::error_code LastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// A console reads bytes in its own code page (the OEM one, 437 or 850 in the West), not in the
// ANSI code page that the program's text is in, so it is handed UTF-16. The only escape sequence
// the program writes is EraseLine (the controls of names are escaped before they are printed):
// where the console does not take escape sequences, its own calls clear the line instead.
class ConsoleOutput {
 public:
  ConsoleOutput() : handle_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    DWORD mode = 0;
    is_console_ = GetConsoleMode(handle_, &mode);
    escapes_ = is_console_ &&
               ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                SetConsoleMode(handle_, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
  }

  bool IsConsole() const { return is_console_; }

  std::error_code Write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const size_t erase = bytes.find(EraseLine);
      const std::error_code error = WriteText(bytes.substr(0, erase));
      if (error || erase == std::string_view::npos) return error;
      if (const std::error_code erased = EraseCursorLine()) return erased;
      bytes.remove_prefix(erase + EraseLine.size());
    }
    return {};
  }

 private:
  std::error_code WriteText(std::string_view bytes) const {
    if (bytes.empty()) return {};
    const std::wstring text = AnsiToUtf16(bytes);
    // Pieces of at most 16 K units: a console takes no more than about 64 KB in one call.
    constexpr size_t kPiece = 16 * 1024;
    for (size_t at = 0; at < text.size(); at += kPiece) {
      const DWORD length = static_cast<DWORD>(std::min(kPiece, text.size() - at));
      DWORD written = 0;
      if (!WriteConsoleW(handle_, text.data() + at, length, &written, nullptr)) return LastError();
    }
    return {};
  }

  std::error_code EraseCursorLine() const {
    if (escapes_) return WriteText(EraseLine);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle_, &info)) return LastError();
    const COORD start = {0, info.dwCursorPosition.Y};
    DWORD done = 0;
    const DWORD width = static_cast<DWORD>(info.dwSize.X);
    if (!FillConsoleOutputCharacterW(handle_, L' ', width, start, &done) ||
        !FillConsoleOutputAttribute(handle_, info.wAttributes, width, start, &done) ||
        !SetConsoleCursorPosition(handle_, start)) {
      return LastError();
    }
    return {};
  }

  static std::wstring AnsiToUtf16(std::string_view bytes) {
    const int size = static_cast<int>(bytes.size());
    std::wstring text(static_cast<size_t>(MultiByteToWideChar(CP_ACP, 0, bytes.data(), size,
                                                              nullptr, 0)),
                      L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, text.data(), static_cast<int>(text.size()));
    return text;
  }

  HANDLE handle_;
  bool is_console_ = false;
  bool escapes_ = false;
};
const ConsoleOutput console_output;

HANDLE AsHandle(intptr_t file) { return reinterpret_cast<HANDLE>(file); }

bool ConsoleInfo(CONSOLE_SCREEN_BUFFER_INFO& info) {
  return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
}

}  // namespace

std::error_code WriteStandardOutput(std::string_view bytes) {
  if (console_output.IsConsole()) return console_output.Write(bytes);
  while (!bytes.empty()) {
    const unsigned piece =
        bytes.size() < (1u << 30) ? static_cast<unsigned>(bytes.size()) : 1u << 30;
    const int written = _write(_fileno(stdout), bytes.data(), piece);
    if (written < 0) return {errno, std::generic_category()};
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// CREATE_NEW: whatever is under the predictable name (a link planted there included) is neither
// followed nor truncated, and the file opened is always a new one.
std::optional<intptr_t> CreateLogFile(const std::string& name) {
  const HANDLE file =
      CreateFileW(SystemPath(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) return reinterpret_cast<intptr_t>(file);
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return std::nullopt;
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          "cannot create log file " + name);
}

std::error_code WriteLogFile(intptr_t file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD piece = bytes.size() < (1u << 30) ? static_cast<DWORD>(bytes.size()) : 1u << 30;
    DWORD written = 0;
    if (!WriteFile(AsHandle(file), bytes.data(), piece, &written, nullptr)) return LastError();
    bytes.remove_prefix(written);
  }
  return {};
}

std::error_code CloseLogFile(intptr_t file) {
  return CloseHandle(AsHandle(file)) ? std::error_code() : LastError();
}

uint32_t ConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!ConsoleInfo(info)) return 80;
  return static_cast<uint32_t>(info.srWindow.Right + 1);
}

bool CursorPastFirstColumn() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  return ConsoleInfo(info) && info.dwCursorPosition.X > info.srWindow.Left;
}

// NUMBER_OF_PROCESSORS is the only source on this system.
int32_t SystemProcessorCount() { return 0; }

bool TerminalSupportsEscapes() { return true; }

// One input record per call, so keys typed during the walk are taken one per entry, as on Linux.
bool EscPressed() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  DWORD pending = 0;
  if (!GetConsoleMode(input, &mode) || !GetNumberOfConsoleInputEvents(input, &pending) ||
      pending == 0) {
    return false;
  }
  INPUT_RECORD record;
  DWORD read = 0;
  if (!ReadConsoleInputW(input, &record, 1, &read) || read != 1) return false;
  return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
         record.Event.KeyEvent.wVirtualKeyCode == VK_ESCAPE;
}

// No signal ends the process for a closed pipe here: the write fails.
void IgnoreBrokenPipe() {}

// The interrupt key keeps its usual effect on this system.
void IgnoreInterruptKey() {}
