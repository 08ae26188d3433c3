#include "console/console.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "console/console_platform.h"
#include "core/display.h"
#include "core/platform.h"
#include "core/run_settings.h"
#include "core/text.h"

std::mutex OutputLock;

namespace {

struct Log {
  bool open = false;
  intptr_t file = -1;
  std::string name;
};
Log log_state;

// Reused under OutputLock so that a reported line costs no allocation once it has grown.
std::string console_buffer;

std::atomic<bool> output_lost{false};

// A console that went away (a closed pipe, a hung-up terminal) takes no further write: the log
// still receives every line, and the scan ends as a stop signal ends it.
void WriteConsole(std::string_view bytes) {
  if (output_lost.load(std::memory_order_relaxed)) return;
  if (WriteStandardOutput(bytes)) output_lost.store(true, std::memory_order_relaxed);
}

[[noreturn]] void ThrowLogError(std::error_code error) {
  throw LogWriteError(error, "cannot write log file " + log_state.name);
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
  std::error_code log_error;
  {
    std::lock_guard lock(OutputLock);
    console_buffer.clear();
    if (Settings.ProgressEnabled) console_buffer.append(EraseLine);
    const size_t line_start = console_buffer.size();
    console_buffer.append(text).append(kLineEnd);
    WriteConsole(console_buffer);
    // Written through, one write a line: a run that is ended by force has logged every line
    // that it showed.
    if (log_state.open) {
      log_error = WriteLogFile(log_state.file, std::string_view(console_buffer).substr(line_start));
    }
  }
  if (log_error) ThrowLogError(log_error);
}

void WriteDirect(std::string_view text) {
  std::string line(text);
  line.append(kLineEnd);
  WriteRaw(line);
}

void WriteRaw(std::string_view bytes) { WriteConsole(bytes); }

bool StandardOutputLost() { return output_lost.load(std::memory_order_relaxed); }

void ShowProgress(const std::string& path) {
  if (!Settings.ProgressEnabled) return;
  const size_t width = static_cast<size_t>(TerminalWidth()) - 1;
  const std::string printed = DisplayPath(path);
  const bool cut = printed.size() >= width;
  const std::string_view shown =
      cut ? std::string_view(printed).substr(
                DisplayedCharacterStart(printed, printed.size() - (width - 4)))
          : printed;
  std::lock_guard lock(OutputLock);
  console_buffer.assign(kProgressLineStart);
  if (cut) console_buffer.append("...");
  console_buffer.append(shown).append(" ");
  WriteConsole(console_buffer);
}

void ClearProgressLine() {
  if (!Settings.ProgressEnabled) return;
  std::lock_guard lock(OutputLock);
  WriteConsole(EraseLine);
}

int32_t TerminalWidth() {
  const char* columns = std::getenv("COLUMNS");
  const int32_t value = ParseDecimalSaturated(columns ? columns : "").value_or(80);
  return value < 20 ? 80 : value;
}

// Runs started in the same second each get a log of their own: a taken name is never written.
void OpenLog() {
  const std::string stem = "quolm_" + LocalTimeStamp();
  for (unsigned long long n = 1;; ++n) {
    std::string name = stem + (n == 1 ? "" : "_" + std::to_string(n)) + ".log";
    if (const std::optional<intptr_t> file = CreateLogFile(name)) {
      log_state.file = *file;
      log_state.name = std::move(name);
      log_state.open = true;
      return;
    }
  }
}

void CloseLog() {
  if (!log_state.open) return;
  log_state.open = false;
  if (const std::error_code error = CloseLogFile(log_state.file)) ThrowLogError(error);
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
