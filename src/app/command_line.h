#pragma once

#include <optional>
#include <span>
#include <string>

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
/// start-up goes on, otherwise how it ends ("-?", a missing value, an unknown argument).
std::optional<EarlyExit> ParseCommandLine(std::span<const std::string> args, RunSettings& settings);

/// Checks the directory and action settings in order (creating the quarantine directory),
/// then fixes the worker count and the absolute paths; none when start-up goes on.
std::optional<EarlyExit> CheckSettings(RunSettings& settings);

/// Writes the usage text directly to standard output.
void PrintUsage();
