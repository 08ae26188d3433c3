#pragma once

#include <cstdint>
#include <string>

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
  bool Archives = false;
  bool ShowErrors = false;
  bool ProgressEnabled = false;
  int32_t ThreadCount = 0;
  /// Shared out of the descriptor limit when the scan starts: the files each worker keeps in
  /// flight on the batched path (0: the plain way), and the listings the walk keeps open.
  int32_t RingDepth = 0;
  int32_t OpenListings = 16;
  /// How many workers may hold files at once; fewer than ThreadCount only under a descriptor
  /// limit too low for every worker's files.
  int32_t FileWorkers = INT32_MAX;
  bool DeleteRequested = false;
  bool CopyRequested = false;
  bool MoveRequested = false;
  std::string QuarantineArg;
  /// The fingerprint cache file as given with -cache; empty without it.
  std::string CachePath;
};

/// The one instance of the run.
extern RunSettings Settings;

/// Set by the walker when ESC is pressed; read by the main sequence after the walk.
extern bool ScanAborted;
