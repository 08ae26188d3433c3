#pragma once

#include <mutex>
#include <string>
#include <string_view>

struct ScanCounters;

/// Serialises every copy and move of the run; may be held while OutputLock is taken.
extern std::mutex QuarantineLock;

/// The quarantine file name: the signature name with "/", "\" and ":" made "_", then
/// ".Variant." for a variant or "." otherwise, then the source name.
std::string QuarantineName(std::string_view signature_name, std::string_view source_name,
                           bool variant);

/// The last component of path (after the last separator; on Windows also after a drive colon).
std::string_view SourceName(std::string_view path);

/// Deletes, copies or moves a matched file as the run's Action asks; counts the outcome in
/// counters and, with -err, prints a line for each failure.
void QuarantineAction(const std::string& path, std::string_view signature_name, bool variant,
                      ScanCounters& counters);

// The platform's file operations behind the actions.

/// Removes the directory entry at path (a symbolic link itself, not its target); false on failure.
bool RemoveFile(const std::string& path);

enum class RenameOutcome { Renamed, TargetExists, Failed };

/// Renames source to target, never replacing an existing entry under target (TargetExists).
RenameOutcome RenameWithoutReplacing(const std::string& source, const std::string& target);
