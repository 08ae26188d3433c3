/*
 * Carries out the run's Action on a matched file. Delete acts at once; copy and move work under
 * QuarantineLock, into QuarantineDir, under a name from QuarantineName. Each one works through a
 * MatchedFile built from the path and the identity the scan saw. Every outcome of an action counts
 * once in Deleted, Copied, Moved or Errors, and with ShowErrors each error also prints one line.
 */
#include "scan/quarantine.h"

#include "console/console.h"
#include "core/display.h"
#include "core/platform.h"
#include "core/run_settings.h"
#include "core/scan_counters.h"
#include "mwdb/files.h"

std::mutex QuarantineLock;

namespace {

void ReportFailure(std::string_view what, const std::string& path, const std::string& target) {
  if (!Settings.ShowErrors) return;
  std::string line = "  [!] ";
  line.append(what).append(DisplayPath(path));
  // The arrow and target appear only when a target name was tried; Delete passes none.
  if (!target.empty()) line.append(" -> ").append(DisplayPath(target));
  PrintLine(line);
}

void Delete(const MatchedFile& file, const std::string& path, ScanCounters& counters) {
  if (file.Remove()) {
    ++counters.Deleted;
    return;
  }
  ++counters.Errors;
  ReportFailure("delete failed: ", path, {});
}

// Copies under the first free name; a name taken by something that appeared after it was chosen
// is never written through, the next free name is taken instead. target is the last name tried.
bool CopyToFreeName(const MatchedFile& file, const std::string& wanted, std::string& target) {
  const ReadOnlyFile source = file.Open();
  for (;;) {
    target = UniqueFileName(wanted);
    // The check comes after the name is chosen, so that a failed open still leaves a target to
    // report.
    if (!source.IsOpen()) return false;
    const CopyOutcome outcome = CopyFileData(source, target);
    // Only TargetExists loops, taking the next free name; Copied ends in success and every other
    // outcome in failure.
    if (outcome != CopyOutcome::TargetExists) return outcome == CopyOutcome::Copied;
  }
}

void Copy(const MatchedFile& file, const std::string& path, const std::string& wanted,
          ScanCounters& counters) {
  std::string target;
  if (CopyToFreeName(file, wanted, target)) {
    ++counters.Copied;
    return;
  }
  ++counters.Errors;
  ReportFailure("copy failed: ", path, target);
}

// A rename keeps the file's identity and costs nothing; across file systems it fails and the
// file is copied, then removed, but only once the whole copy is on disk.
void Move(const MatchedFile& file, const std::string& path, const std::string& wanted,
          ScanCounters& counters) {
  RenameOutcome renamed;
  do {
    // Each TargetExists asks UniqueFileName again, since the name it gave was taken in the
    // meantime.
    renamed = file.RenameTo(UniqueFileName(wanted));
  } while (renamed == RenameOutcome::TargetExists);
  if (renamed == RenameOutcome::Renamed) {
    ++counters.Moved;
    return;
  }
  // A rename that failed for any other reason, such as another file system, falls back to a copy.
  std::string target;
  if (!CopyToFreeName(file, wanted, target)) {
    ++counters.Errors;
    ReportFailure("move failed: ", path, target);
    return;
  }
  // The source is removed only after a successful copy; if that removal fails, the copy stays and
  // one error is counted.
  if (file.Remove()) {
    ++counters.Moved;
    return;
  }
  ++counters.Errors;
  ReportFailure("moved copy but source delete failed: ", path, {});
}

std::string QuarantineTarget(const std::string& path, std::string_view signature_name,
                             MatchKind kind) {
  std::string target = Settings.QuarantineDir;
  // A separator is added only when missing, so "q" and "q/" give the same target.
  if (target.empty() || target.back() != kPathSeparator) target.push_back(kPathSeparator);
  return target + QuarantineName(signature_name, SourceName(path), kind);
}

}  // namespace

std::string QuarantineName(std::string_view signature_name, std::string_view source_name,
                           MatchKind kind) {
  std::string name(signature_name);
  for (char& c : name) {
    // "Demo.Agent/X" with source setup.exe becomes "Demo.Agent_X.setup.exe", or
    // "Demo.Agent_X.Variant.setup.exe" for a variant.
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  name.append(kind == MatchKind::Variant ? ".Variant." : ".").append(source_name);
  return name;
}

void QuarantineAction(const std::string& path, const FileIdentity& identity,
                      std::string_view signature_name, MatchKind kind, ScanCounters& counters) {
  if (Settings.Act == Action::ActionNone) return;
  const MatchedFile file(path, identity);
  if (Settings.Act == Action::ActionDelete) {
    Delete(file, path, counters);
    return;
  }
  const std::string wanted = QuarantineTarget(path, signature_name, kind);
  // Delete needs no lock. Copies and moves choose free names and write into the quarantine
  // directory one at a time.
  std::lock_guard<std::mutex> hold(QuarantineLock);
  if (Settings.Act == Action::ActionCopy) {
    Copy(file, path, wanted, counters);
  } else {
    Move(file, path, wanted, counters);
  }
}
