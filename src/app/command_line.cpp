#include "app/command_line.h"

#include <algorithm>
#include <string_view>

#include "act/quarantine.h"
#include "app/cache_file.h"
#include "console/console.h"
#include "core/display.h"
#include "core/file_io.h"
#include "core/new_file.h"
#include "core/paths.h"
#include "core/pinned_directory.h"
#include "core/platform.h"
#include "core/text.h"

namespace {

constexpr int32_t kMaxThreads = 64;

EarlyExit Failure(std::string message) { return {kExitStartupFailure, std::move(message), false}; }

// Root's quarantine is created as its path is resolved; anyone else's is created here. One that
// exists but could not be opened is told as such.
bool IsCreated(RootPin pin, const std::string& path) {
  if (pin == RootPin::NotRoot) return DirectoryExists(path) || CreatePrivateDirectory(path);
  return pin == RootPin::Opened || DirectoryExists(path);
}

// Opened once, here: from now on its path is only its name in messages. As root, a directory
// that someone else could fill or swap files in is not used, nor one reached through what
// someone else could point elsewhere.
std::optional<EarlyExit> PinQuarantineDirectory(const std::string& path) {
  const std::string quoted = "\"" + DisplayText(path) + "\"";
  std::string refusal;
  const RootPin pin = QuarantineDirectory.OpenAsRoot(path, refusal);
  if (pin == RootPin::Refused) {
    return Failure("[!] Error: refusing quarantine directory " + quoted + ": " +
                   DisplayText(refusal) + ".");
  }
  if (!IsCreated(pin, path)) {
    return Failure("[!] Error: cannot create quarantine directory " + quoted + ".");
  }
  FileStatus status;
  if ((pin == RootPin::NotRoot && !QuarantineDirectory.Open(path)) || pin == RootPin::Failed ||
      !QuarantineDirectory.Status(status)) {
    return Failure("[!] Error: cannot open quarantine directory " + quoted + ": " +
                   LastSystemError() + ".");
  }
  if (const std::string problem = RootTrustProblem(status); !problem.empty()) {
    QuarantineDirectory.Close();
    return Failure("[!] Error: refusing quarantine directory " + quoted + ": " + problem + "; " +
                   std::string(kRootOwnershipFix) + ".");
  }
  return std::nullopt;
}

// The directory above path ("/" and "C:\" keep their separator); path itself at the top.
std::string ParentPath(const std::string& path) {
  const size_t cut = path.find_last_of(kPathSeparator);
  if (cut == std::string::npos || cut + 1 == path.size()) return path;
  const std::string parent = path.substr(0, cut);
  return parent.empty() || parent.back() == ':' ? path.substr(0, cut + 1) : parent;
}

// The quarantine as the target would be skipped as the whole walk, and as a directory above it
// would take in the files of the tree it holds. The target's path is followed up as given (its
// links are not resolved), as far as the system finds each directory on it.
std::optional<EarlyExit> CheckQuarantineAgainstTarget(const std::string& quarantine_arg,
                                                      const std::string& target) {
  FileStatus quarantine;
  if (!QuarantineDirectory.Status(quarantine)) return std::nullopt;
  std::string reason = "it is the directory to scan";
  for (std::string path = target;; path = ParentPath(path)) {
    FileStatus status;
    if (!ProbeFile(path, status)) return std::nullopt;
    if (status.identity == quarantine.identity) break;
    if (ParentPath(path) == path) return std::nullopt;
    reason = "it holds the directory to scan";
  }
  QuarantineDirectory.Close();
  return Failure("[!] Error: refusing quarantine directory \"" + DisplayText(quarantine_arg) +
                 "\": " + reason + ".");
}

}  // namespace

std::optional<EarlyExit> ParseCommandLine(std::span<const std::string> args,
                                          RunSettings& settings) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "-?" || arg == "--help" || (kSlashAsksForHelp && arg == "/?")) {
      return EarlyExit{kExitSuccess, "", true};
    } else if (arg == "--version") {
      // The banner, already printed, is the version line.
      return EarlyExit{kExitSuccess, "", false};
    } else if (arg == "-log") {
      settings.Mode = OutputMode::FoundOnly;
      settings.WriteLog = true;
    } else if (arg == "-report") {
      settings.Mode = OutputMode::ReportAll;
    } else if (arg == "-heur") {
      settings.Heuristics = true;
    } else if (arg == "-maxheur") {
      settings.MaxHeuristics = true;
      settings.Heuristics = true;
    } else if (arg == "-arc") {
      settings.Archives = true;
    } else if (arg == "-cache") {
      if (!kFingerprintCacheAvailable) {
        return Failure("Error: -cache is not available in this build.");
      }
      if (!has_value || args[i + 1].empty()) return Failure("Error: -cache requires a path.");
      settings.CachePath = args[++i];
    } else if (arg == "-debug") {
      settings.Debug = true;
    } else if (arg == "-err") {
      settings.ShowErrors = true;
    } else if (arg == "-threads") {
      if (!has_value) return Failure("Error: -threads requires a number.");
      settings.ThreadCount = std::clamp(ParseDecimalSaturated(args[++i]).value_or(0), 1, kMaxThreads);
    } else if (arg == "-del") {
      settings.DeleteRequested = true;
      settings.Act = Action::ActionDelete;
    } else if (arg == "-copy") {
      if (!has_value) return Failure("Error: -copy requires a path.");
      settings.QuarantineArg = args[++i];
      settings.CopyRequested = true;
      settings.Act = Action::ActionCopy;
    } else if (arg == "-move") {
      if (!has_value) return Failure("Error: -move requires a path.");
      settings.QuarantineArg = args[++i];
      settings.MoveRequested = true;
      settings.Act = Action::ActionMove;
    } else if (!arg.empty() && arg[0] != '-' && settings.DirectoryArg.empty()) {
      settings.DirectoryArg = arg;
    } else {
      return EarlyExit{kExitStartupFailure, "Unknown option: " + DisplayText(arg), true};
    }
  }
  return std::nullopt;
}

std::optional<EarlyExit> CheckSettings(RunSettings& settings) {
  if (settings.DirectoryArg.empty()) return EarlyExit{kExitStartupFailure, "", true};
  if (settings.DeleteRequested + settings.CopyRequested + settings.MoveRequested > 1) {
    return Failure("[!] Error: -del, -copy and -move are mutually exclusive.");
  }
  // The path checked is the one walked: ".." taken away by text can lead elsewhere than the
  // system would go through a link.
  settings.TargetDir = AbsolutePath(settings.DirectoryArg);
  if (!DirectoryExists(settings.TargetDir)) {
    return Failure("[!] Error: Directory \"" + DisplayText(settings.DirectoryArg) +
                   "\" does not exist.");
  }
  if (settings.Act == Action::ActionCopy || settings.Act == Action::ActionMove) {
    if (settings.QuarantineArg.empty()) return Failure("[!] Error: quarantine path is empty.");
    if (auto failure = PinQuarantineDirectory(settings.QuarantineArg)) return failure;
    if (auto failure = CheckQuarantineAgainstTarget(settings.QuarantineArg, settings.TargetDir)) {
      return failure;
    }
    settings.QuarantineDir = AbsolutePath(settings.QuarantineArg);
  }
  if (!settings.CachePath.empty()) {
    std::string warning;
    if (std::string failure = OpenFingerprintCache(settings.CachePath, warning); !failure.empty()) {
      return Failure(std::move(failure));
    }
    if (!warning.empty()) WriteDirect(warning);
  }
  if (settings.ThreadCount == 0)
    settings.ThreadCount = std::clamp(ProcessorCount(), 1, kMaxThreads);
  return std::nullopt;
}

void PrintUsage() {
  static constexpr std::string_view kOptions[] = {
      "  -log              Print found files only; also writes a log file",
      "  -report           Print every file; no log file",
      "  -heur             Show and act on variants -> more false positives",
      "  -maxheur          Maximum heuristics, means a lot of false positives",
      "  -arc              Also scan the files inside zip and tar archives",
      "  -err              Show file/dir read/access errors",
      "  -threads <N>      Number of worker threads (default: auto)",
      "  -cache <file>     Judge unchanged files by fingerprints kept in <file>",
      "  -del              Delete exact matches",
      "  -copy <path>      Copy matches into quarantine <path>",
      "  -move <path>      Move matches into quarantine <path>",
      kSlashAsksForHelp ? "  -?, /?, --help    Show this help" : "  -?, --help        Show this help",
      "  --version         Show the version line only",
  };
  static constexpr std::string_view kNotes[] = {
      "",
      "-del, -copy and -move are mutually exclusive.",
      "Press ESC to abort the scan; results found so far are printed.",
      "",
      "Quarantine names:",
      "  exact   : <DB-name>.<original>",
      "  variant : <DB-name>.Variant.<original>   (only with -heur)",
      "",
  };
  for (std::string_view line : {"", "Usage: quolm [options] <directory>", "", "Options:"}) {
    WriteDirect(line);
  }
  // Only the options this build takes.
  for (std::string_view line : kOptions) {
    if (!kFingerprintCacheAvailable && line.starts_with("  -cache ")) continue;
    WriteDirect(line);
  }
  for (std::string_view line : kNotes) WriteDirect(line);
}
