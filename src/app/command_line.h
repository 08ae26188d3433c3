#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/run_settings.h"

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitStartupFailure = 1;
inline constexpr int kExitRunFailure = 2;

/// How start-up ends before the scan: a message line (when not empty), then the usage text
/// when asked for, then the exit code.
struct EarlyExit {
  int exit_code = kExitStartupFailure;
  std::string message;
  bool print_usage = false;
};

/// Reads the arguments (without the program name) into settings, first to last; none when
/// start-up goes on, otherwise how it ends ("-?", "--version", a missing value, an unknown
/// argument).
std::optional<EarlyExit> ParseCommandLine(std::span<const std::string> args, RunSettings& settings);

/// What a user running as root is told to do about a file or directory that another user could
/// have put in place or could change.
inline constexpr std::string_view kRootOwnershipFix =
    "make it root's and not writable by group or others (chown root, chmod go-w)";

/// Checks the directory and action settings in order (creating the quarantine directory and
/// pinning it as QuarantineDirectory), then fixes the worker count and the absolute paths; none
/// when start-up goes on.
std::optional<EarlyExit> CheckSettings(RunSettings& settings);

/// Writes the usage text directly to standard output.
void PrintUsage();
