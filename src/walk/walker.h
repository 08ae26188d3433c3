#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_io.h"
#include "core/scan_counters.h"

class TMwdbStringQueue;

/// Walks dir depth-first on the calling thread, showing each entry on the progress line and
/// pushing every entry that is not a directory, with its type, into queue. On ESC sets
/// ScanAborted and cancels the queue. Never enters a directory twice on its own path, a
/// directory with a link on its path that was walked with a link on its path before (so each
/// directory is walked at most twice: under its own path and under the first link path that
/// reaches it), the quarantine (the directory the matches go into, known by identity: its path may no longer
/// lead to), or (below dir) a file system whose content the kernel makes up. A directory refused
/// by its permissions is skipped silently; one that cannot be opened otherwise, or whose listing
/// fails midway, adds to counters.Errors (and prints a line with -err).
void WalkDirectory(const std::string& dir, TMwdbStringQueue& queue, ScanCounters& counters,
                   std::optional<FileIdentity> quarantine);

/// How the walk treats one listed entry; links are described by what they lead to.
enum class EntryKind {
  Directory,
  LinkedDirectory,  // a link to a directory
  RegularFile,
  LinkedFile,   // a link to a regular file, or an entry that could not be typed by the listing
  SpecialFile,  // a named pipe, socket or device, or a link to one
  Undescribed,  // a dangling link, an entry that vanished, a directory without search permission
};

/// Who, besides root and the running user, may have replaced an entry of a listed directory by
/// the time a worker opens it by its full path: whether what the listing told of it still holds.
enum class EntryGuard {
  None,        // others may: here, or by redirecting a directory or link on the way here
  OwnersOnly,  // others may add entries, and replace only their own (a sticky directory)
  Full,        // nobody else
};

/// What opening a listing came to.
enum class ListingState { Open, Skipped, Failed };

/// How the last step of a listing came by its entry.
enum class BatchRead { None, Cached, Waited };

/// The system's listing of one directory, in its own order (the walker's platform part).
class DirectoryListing {
 public:
  /// Opens the listing of the walk's target dir.
  explicit DirectoryListing(const std::string& dir);
  /// Opens the listing of the directory that parent's current entry (a Directory or a
  /// LinkedDirectory) leads to; path is that entry's full path.
  DirectoryListing(const DirectoryListing& parent, std::string_view path);
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  /// Open; Skipped (silently) when the directory is refused by its permissions, is gone, or
  /// is not to be walked (a kernel-made file system below the target); Failed otherwise.
  ListingState Status() const;
  /// The listed directory itself, for the walk's rules on cycles and links.
  FileIdentity Identity() const;
  /// Who may replace this directory's entries, the way to it included (None below a link, which
  /// a worker follows again by its path; always None on Windows, where it decides nothing).
  EntryGuard Guard() const;
  /// Moves to the next entry ("." and ".." included); false at the end of the listing or when
  /// reading it failed.
  bool Next();
  /// Whether the last Next read a new part of the listing from the system, and if so whether
  /// that read waited (for a disk: a read from the cache does not).
  BatchRead LastBatchRead() const;
  /// Calls visit with the name of every directory (never a link) among the entries that the
  /// last Next read from the system, last first, so that a reader taking the newest first meets
  /// them in the listing's order; nothing when that Next read nothing new.
  void VisitFreshDirectories(const std::function<void(std::string_view)>& visit) const;
  /// True once reading the listing has failed midway.
  bool ReadFailed() const;
  /// The current entry's name, valid until the next call of Next.
  std::string_view Name() const;
  /// What the current entry is.
  EntryKind Kind() const;
  /// Gives up the system resources of an open listing, keeping what is left of it in memory;
  /// the walk keeps only its deepest few listings open.
  void Release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
