#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/console_platform.h"

const std::string_view kProgressLineStart = EraseLine;

namespace {

std::error_code LastError() { return {errno, std::system_category()}; }

std::error_code WriteAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// The whole of a small file, or nothing when any read fails.
bool ReadWholeFile(const char* path, std::string& content) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  char block[16384];
  ssize_t count;
  while ((count = read(descriptor, block, sizeof block)) != 0) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    content.append(block, static_cast<size_t>(count));
  }
  close(descriptor);
  return count == 0;
}

void IgnoreSignal(int) {}

// The full probe costs four terminal calls (5 to 14 us), several times what the walk spends on
// an entry otherwise. Once in 10 ms still answers a person at once, and the coarse clock is
// read without a system call.
constexpr int64_t kProbeIntervalNs = 10'000'000;

bool ProbeDue() {
  static int64_t next_probe_ns = 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  if (now_ns < next_probe_ns) return false;
  next_probe_ns = now_ns + kProbeIntervalNs;
  return true;
}

}  // namespace

std::error_code WriteStandardOutput(std::string_view bytes) {
  return WriteAll(STDOUT_FILENO, bytes);
}

std::optional<intptr_t> CreateLogFile(const std::string& name) {
  // O_EXCL: whatever is under the predictable name (a link planted there included) is neither
  // followed nor truncated, and the file opened is always a new regular one.
  int descriptor;
  do {
    descriptor =
        open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor >= 0) return descriptor;
  if (errno == EEXIST) return std::nullopt;
  throw std::system_error(LastError(), "cannot create log file " + name);
}

std::error_code WriteLogFile(intptr_t file, std::string_view bytes) {
  return WriteAll(static_cast<int>(file), bytes);
}

std::error_code CloseLogFile(intptr_t file) {
  return close(static_cast<int>(file)) == 0 ? std::error_code() : LastError();
}

uint32_t ConsoleColumns() {
  struct winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

bool CursorPastFirstColumn() { return false; }

int32_t SystemProcessorCount() {
  std::string content;
  if (!ReadWholeFile("/proc/cpuinfo", content)) return 0;
  int32_t count = 0;
  size_t line = 0;
  while (line < content.size()) {
    if (content.compare(line, 9, "processor") == 0) ++count;
    const size_t end = content.find('\n', line);
    if (end == std::string::npos) break;
    line = end + 1;
  }
  return count;
}

bool TerminalSupportsEscapes() {
  const char* term = std::getenv("TERM");
  return term && *term && std::string_view(term) != "dumb";
}

bool EscPressed() {
  // Standard input that is no terminal at the first call never becomes one: asking once spares
  // a system call per walked entry.
  static const bool terminal = isatty(STDIN_FILENO) != 0;
  if (!terminal || !ProbeDue()) return false;
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  struct termios working = saved;
  working.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  working.c_cc[VMIN] = 0;
  working.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &working) != 0) return false;
  bool escape = false;
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) > 0 && (input.revents & POLLIN) != 0) {
    unsigned char key = 0;
    escape = read(STDIN_FILENO, &key, 1) == 1 && key == 27;
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return escape;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

void IgnoreInterruptKey() {
  // SA_RESTART, so that a key press never cuts short a write or read in progress.
  struct sigaction action = {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}
