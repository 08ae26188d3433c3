#include <exception>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"
#include "app/startup.h"
#include "console/console.h"
#include "console/stop_signals.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/run_settings.h"
#include "mwdb/database.h"
#include "version.h"

namespace {

std::string Banner() {
  return std::string("QUOLM/") + kPlatformName + " - Multithreaded Malware Scanner - v" + kVersion +
         " - " + kBuildDate;
}

int EndEarly(const EarlyExit& early) {
  if (!early.message.empty()) WriteDirect(early.message);
  if (early.print_usage) PrintUsage();
  return early.exit_code;
}

// Below this the database parses in about a second, and a compiled index is not worth its disk.
constexpr int32_t kCompiledIndexFromEntries = 1'000'000;

int LoadAndScan() {
  MwdbLoadOptions options;
  options.image_from_entries = kCompiledIndexFromEntries;
  TMwdbDB database(options);
  if (!LoadDatabase(database)) return kExitStartupFailure;
  RunScan(database);
  return kExitSuccess;
}

// From the log's opening on, every way out closes it, after the database has been freed.
int RunWithServices() {
  if (!StartServices()) return kExitStartupFailure;
  try {
    const int exit_code = LoadAndScan();
    CloseLog();
    return exit_code;
  } catch (...) {
    try {
      CloseLog();
    } catch (...) {
      // The first error is the one worth reporting.
    }
    throw;
  }
}

int MainSequence(const std::vector<std::string>& args) {
  Settings = RunSettings();
  ScanAborted = false;
  WriteDirect(Banner());
  WriteDirect("Copyright (c) 2026 The quolm developers. All rights reserved.");
  if (auto early = ParseCommandLine(args, Settings)) return EndEarly(*early);
  if (auto early = CheckSettings(Settings)) return EndEarly(*early);
  return RunWithServices();
}

// Output that could not be written makes the run a failure, whatever else it came to; the log,
// if any, is complete all the same.
int RunReportingErrors(const std::vector<std::string>& args) {
  int exit_code;
  try {
    exit_code = MainSequence(args);
  } catch (const std::exception& error) {
    WriteDirect(std::string("[!] Error: ") + error.what());
    exit_code = kExitRunFailure;
  }
  return StandardOutputLost() ? kExitRunFailure : exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreBrokenPipe();
  CheckTerminalWidth();
  const int exit_code = RunReportingErrors(ProgramArguments(argc, argv));
  // A run stopped by a signal ends by it once the log is closed, so its caller sees how.
  EndByStopSignal();
  return exit_code;
}
