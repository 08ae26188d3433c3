#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "console/stop_signals.h"

namespace {

// Written by the handler, which may run on any thread.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");

// Set before the handlers are installed and only read afterwards.
struct termios saved_terminal;
bool terminal_saved = false;

// A process in the background leaves the terminal to the one in the foreground, which owns its
// attributes now. Every call here is async-signal-safe.
void RestoreTerminal() {
  if (terminal_saved && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  }
}

// The default action of both signals ends the process, so raise does not return.
void EndBy(int number) {
  RestoreTerminal();
  signal(number, SIG_DFL);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, number);
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(number);
}

void OnStopSignal(int number) {
  int none = 0;
  if (!caught_signal.compare_exchange_strong(none, number)) EndBy(number);
}

// A signal that whoever started the run ignores (nohup ignores SIGHUP) stays ignored.
void Catch(int number, const struct sigaction& action) {
  struct sigaction previous;
  if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
  sigaction(number, &action, nullptr);
}

}  // namespace

void CatchStopSignals() {
  terminal_saved = tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
  // Both are held off while either is handled; SA_RESTART, so that a stop never cuts short a
  // write or read in progress.
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = SA_RESTART;
  Catch(SIGTERM, action);
  Catch(SIGHUP, action);
}

bool StopSignalCaught() { return caught_signal.load(std::memory_order_relaxed) != 0; }

std::string_view StopSignalName() {
  switch (caught_signal.load()) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return {};
  }
}

void EndByStopSignal() {
  if (const int number = caught_signal.load()) EndBy(number);
}
