#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class OutputMode : int32_t { FoundOnly = 0, ReportAll = 1 };
enum class Action : int32_t { ActionNone = 0, ActionDelete = 1, ActionCopy = 2, ActionMove = 3 };

/// The run's settings: written during start-up only, read without locking afterwards.
struct RunSettings {
  std::string DirectoryArg;
  std::string TargetDir;
  OutputMode Mode = OutputMode::FoundOnly;
  bool WriteLog = false;
  Action Act = Action::ActionNone;
  std::string QuarantineDir;
  bool Heuristics = false;
  bool MaxHeuristics = false;
  bool Debug = false;
  bool ShowErrors = false;
  bool ProgressEnabled = false;
  int32_t ThreadCount = 0;
  bool DeleteRequested = false;
  bool CopyRequested = false;
  bool MoveRequested = false;
  std::string QuarantineArg;
};

/// The one instance of the run.
extern RunSettings Settings;

/// Set by the walker when ESC is pressed; read by the main sequence after the walk.
extern bool ScanAborted;

/// One worker's counts; summed by the main thread after joining the worker.
struct ScanCounters {
  int32_t FilesScanned = 0;
  int64_t BytesScanned = 0;
  int32_t ExactMatches = 0;
  int32_t Variants = 0;
  int32_t PrekeyHits = 0;
  int32_t Deleted = 0;
  int32_t Copied = 0;
  int32_t Moved = 0;
  int32_t Errors = 0;
};

/// "#,##0" with "." between groups of three digits; a leading minus for negatives.
std::string FormatCount(int64_t value);

/// text as a decimal integer with an optional sign, saturated to the 32-bit range; none when
/// text is anything else (empty, blanks, other characters).
std::optional<int32_t> ParseDecimal(std::string_view text);
