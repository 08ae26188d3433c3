#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

/// Serialises every PrintLine, ShowProgress and ClearProgressLine.
extern std::mutex OutputLock;

/// ESC "[2K" CR: clears the cursor's line and returns to its first column.
inline constexpr std::string_view EraseLine = "\x1b[2K\r";

/// What a failed write of the log throws: every later line would be missing from it.
class LogWriteError : public std::system_error {
 public:
  using std::system_error::system_error;
};

/// Writes text and the line end to standard output (after EraseLine when the progress line is
/// in use) and to the log when one is open, in one write each, so that the line is in the log
/// file when this returns (in the system's cache: it is not flushed to the disk). Any thread.
/// Throws LogWriteError when a write to the log fails; a failed write to standard output only
/// makes StandardOutputLost true.
void PrintLine(std::string_view text);

/// Writes text and the line end straight to standard output: no lock, no log. Main thread,
/// while no worker runs.
void WriteDirect(std::string_view text);

/// The same for bytes without a line end.
void WriteRaw(std::string_view bytes);

/// True once a write to standard output has failed (a closed pipe, a terminal gone): nothing is
/// written there any more, while the log goes on receiving every line. Any thread.
bool StandardOutputLost();

/// Keeps a closed pipe on standard output from ending the process (nothing on systems without
/// the signal): the write fails instead, and the run ends with its log complete.
void IgnoreBrokenPipe();

/// Shows path on the progress line (main thread only); nothing when the progress line is off or
/// standard output is lost.
void ShowProgress(const std::string& path);

/// Removes the last progress line; nothing when the progress line is off.
void ClearProgressLine();

/// True when TERM is set, not empty and not exactly "dumb" (always true on Windows).
bool TerminalSupportsEscapes();

/// COLUMNS as a decimal number, or 80 when unset, not a number or below 20.
int32_t TerminalWidth();

/// Creates quolm_yyyymmdd_hhnnss.log in the working directory, or when that name is taken the
/// first free one of quolm_yyyymmdd_hhnnss_2.log, _3, ...; nothing already there is opened.
/// Throws std::system_error on failure.
void OpenLog();

/// Closes the log if one is open (every line is in it already). Throws LogWriteError when the
/// close fails.
void CloseLog();

/// True from a successful OpenLog until CloseLog.
bool LogOpen();
/// The log's name as opened, relative to the working directory; empty before OpenLog.
const std::string& LogFileName();

/// Warns about a terminal of 255 columns or more; runs before the banner.
void CheckTerminalWidth();

/// The number of processors as far as the host tells; at least 1.
int32_t ProcessorCount();

/// True when a key read without waiting was ESC; consumes at most one key per call. On Linux
/// the keyboard is probed at most once in 10 ms, and calls in between answer false at once.
bool EscPressed();

/// Keeps the interrupt key from ending the run (no-op on systems without the signal).
void IgnoreInterruptKey();
