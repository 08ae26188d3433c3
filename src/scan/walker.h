#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/file_io.h"

class TMwdbStringQueue;

/// Walks dir depth-first on the calling thread, showing each entry on the progress line and
/// pushing every entry that is not a directory into queue. On ESC sets ScanAborted and cancels
/// the queue. Skips unreadable directories silently and never enters a directory twice on its
/// own path (link cycles).
void WalkDirectory(const std::string& dir, TMwdbStringQueue& queue);

/// How the walk treats one listed entry.
enum class EntryKind { Directory, NotDirectory, Undescribed };

/// The system's listing of one directory, in its own order (the walker's platform part).
class DirectoryListing {
 public:
  /// Opens the listing of dir.
  explicit DirectoryListing(const std::string& dir);
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  /// False when dir cannot be listed (unreadable, gone, path too long).
  bool IsOpen() const;
  /// The listed directory itself, for telling when a link leads back up the walk.
  FileIdentity Identity() const;
  /// Moves to the next entry ("." and ".." included); false at the end of the listing.
  bool Next();
  /// The current entry's name, valid until the next call of Next.
  std::string_view Name() const;
  /// What the current entry is, symbolic links followed; Undescribed when that cannot be told
  /// (a dangling link, an entry that vanished, a directory without search permission).
  EntryKind Kind() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
