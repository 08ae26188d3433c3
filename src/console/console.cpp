#include "console/console.h"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "console/console_platform.h"
#include "core/display.h"
#include "core/platform.h"
#include "core/run_settings.h"
#include "core/text.h"

std::mutex OutputLock;

namespace {

// The log is written in blocks of about this size rather than once per line.
constexpr size_t kLogBufferSize = 64 * 1024;

struct Log {
  bool open = false;
  intptr_t file = -1;
  std::string name;
  std::string pending;
};
Log log_state;

// Reused under OutputLock so that a reported line costs no allocation once it has grown.
std::string console_buffer;

[[noreturn]] void ThrowOutputError(std::error_code error) {
  throw std::system_error(error, "cannot write to standard output");
}

[[noreturn]] void ThrowLogError(std::error_code error) {
  throw LogWriteError(error, "cannot write log file " + log_state.name);
}

std::error_code FlushLog() {
  std::error_code error = WriteLogFile(log_state.file, log_state.pending);
  log_state.pending.clear();
  return error;
}

std::error_code AppendToLog(std::string_view text) {
  log_state.pending.append(text).append(kLineEnd);
  if (log_state.pending.size() < kLogBufferSize) return {};
  return FlushLog();
}

// Only the main thread opens the log, before any worker exists, so localtime's shared buffer is
// safe here on every system.
std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", std::localtime(&now));
  return stamp;
}

}  // namespace

void PrintLine(std::string_view text) {
  std::error_code console_error;
  std::error_code log_error;
  {
    std::lock_guard lock(OutputLock);
    console_buffer.clear();
    if (Settings.ProgressEnabled) console_buffer.append(EraseLine);
    console_buffer.append(text).append(kLineEnd);
    console_error = WriteStandardOutput(console_buffer);
    if (!console_error && log_state.open) log_error = AppendToLog(text);
  }
  if (console_error) ThrowOutputError(console_error);
  if (log_error) ThrowLogError(log_error);
}

void WriteDirect(std::string_view text) {
  std::string line(text);
  line.append(kLineEnd);
  WriteRaw(line);
}

void WriteRaw(std::string_view bytes) {
  if (std::error_code error = WriteStandardOutput(bytes)) ThrowOutputError(error);
}

void ShowProgress(const std::string& path) {
  if (!Settings.ProgressEnabled) return;
  const size_t width = static_cast<size_t>(TerminalWidth()) - 1;
  // A reference to the path on Linux, a converted copy kept alive on Windows.
  const auto& printed = DisplayPath(path);
  const bool cut = printed.size() >= width;
  const std::string_view shown =
      cut ? std::string_view(printed).substr(printed.size() - (width - 4)) : printed;
  std::error_code error;
  {
    std::lock_guard lock(OutputLock);
    console_buffer.assign(kProgressLineStart);
    if (cut) console_buffer.append("...");
    console_buffer.append(shown).append(" ");
    error = WriteStandardOutput(console_buffer);
  }
  if (error) ThrowOutputError(error);
}

void ClearProgressLine() {
  if (!Settings.ProgressEnabled) return;
  std::error_code error;
  {
    std::lock_guard lock(OutputLock);
    error = WriteStandardOutput(EraseLine);
  }
  if (error) ThrowOutputError(error);
}

int32_t TerminalWidth() {
  const char* columns = std::getenv("COLUMNS");
  const int32_t value = ParseDecimalSaturated(columns ? columns : "").value_or(80);
  return value < 20 ? 80 : value;
}

void OpenLog() {
  const std::string name = "quolm_" + LocalTimeStamp() + ".log";
  log_state.file = CreateLogFile(name);
  log_state.name = name;
  log_state.pending.reserve(kLogBufferSize);
  log_state.open = true;
}

void CloseLog() {
  if (!log_state.open) return;
  log_state.open = false;
  std::error_code error = FlushLog();
  const std::error_code close_error = CloseLogFile(log_state.file);
  if (!error) error = close_error;
  if (error) ThrowLogError(error);
}

bool LogOpen() { return log_state.open; }

const std::string& LogFileName() { return log_state.name; }

void CheckTerminalWidth() {
  // The warning and the banner must begin in the first column; a failed write changes nothing.
  if (CursorPastFirstColumn()) (void)WriteStandardOutput(kLineEnd);
  const uint32_t columns = ConsoleColumns();
  if (columns <= 254) return;
  const std::string warning =
      std::string(kLineEnd) +
      "[!] WARNING:  Your terminal resolution (width=" + std::to_string(columns) +
      ") is not supported by this program" + kLineEnd +
      "and may produce strange program outputs or malfunction! Please "
      "reduce to 254 chars!" +
      kLineEnd + kLineEnd;
  // The warning is advice only; a console that cannot take it changes nothing.
  (void)WriteStandardOutput(warning);
}

int32_t ProcessorCount() {
  const char* configured = std::getenv("NUMBER_OF_PROCESSORS");
  if (configured && *configured) {
    const int32_t count = ParseDecimalSaturated(configured).value_or(0);
    if (count > 0) return count;
  }
  const int32_t count = SystemProcessorCount();
  return count > 0 ? count : 4;
}
