#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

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

HANDLE AsHandle(intptr_t file) { return reinterpret_cast<HANDLE>(file); }

bool ConsoleInfo(CONSOLE_SCREEN_BUFFER_INFO& info) {
  return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
}

}  // namespace

std::error_code WriteStandardOutput(std::string_view bytes) {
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
