#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/file_io.h"
#include "core/pinned_directory.h"
#include "core/scan_counters.h"

/// What a finding is: a file whose digest is a signature's, or a variant of one.
enum class MatchKind { Exact, Variant };

/// Serialises every copy and move of the run; may be held while OutputLock is taken.
extern std::mutex QuarantineLock;

/// The quarantine directory of a run with -copy or -move, opened at start-up: every copy and
/// move goes into it by name, never through its path (Settings.QuarantineDir only names it).
extern PinnedDirectory QuarantineDirectory;

/// The quarantine file name, at most limit bytes: the signature name with "/", "\", ":" and
/// control characters made "_", then ".Variant." for a variant or "." otherwise, then the source
/// name. Where that is too long, the source name's stem is shortened (its extension kept, no
/// UTF-8 character cut); where even that is not enough, the whole name is cut. Last, the
/// system's own rules (KeepToSystemNameRules).
std::string QuarantineName(std::string_view signature_name, std::string_view source_name,
                           MatchKind kind, size_t limit);

/// Changes what the system would refuse in name, or what would keep ordinary tools from opening
/// the file under it, one byte for one byte. Linux: nothing (it refuses only "/" and NUL, which
/// are replaced already). Windows: "_" for each of < > : " / \ | ? * and control characters, for
/// a final "." or blank, and, where the part before the first "." is a device name (CON, PRN,
/// AUX, NUL, COM or LPT with a digit or a superscript 1-3; blanks after it and case aside), for
/// that "." (for the first character when there is none).
void KeepToSystemNameRules(std::string& name);

/// The last component of path (after the last separator; on Windows also after a drive colon).
std::string_view SourceName(std::string_view path);

/// Deletes, copies or moves a matched file as the run's Action asks, acting only on the file
/// with the scanned identity (nothing is done when path now leads elsewhere); counts the outcome
/// in counters and, with -err, prints a line for each failure.
void QuarantineAction(const std::string& path, const FileIdentity& identity,
                      std::string_view signature_name, MatchKind kind, ScanCounters& counters);

// The platform's file operations behind the actions.

enum class RenameOutcome { Renamed, TargetExists, Failed };

/// A matched file reached through its parent directory, which is opened once. Every operation
/// first checks that the name in that directory still leads to the file with the scanned
/// identity (a final symbolic link followed, as the scan did) and fails, touching nothing, when
/// it does not or when the directory could not be opened.
class MatchedFile {
 public:
  MatchedFile(const std::string& path, const FileIdentity& identity);
  ~MatchedFile();
  MatchedFile(const MatchedFile&) = delete;
  MatchedFile& operator=(const MatchedFile&) = delete;

  /// Removes the entry (a symbolic link itself, not its target); false on failure.
  bool Remove() const;

  /// Renames the entry (a symbolic link itself) to name in directory, never replacing an
  /// existing entry under that name (TargetExists).
  RenameOutcome RenameTo(const PinnedDirectory& directory, const std::string& name) const;

  /// The file opened for reading; not open on failure.
  ReadOnlyFile Open() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
