/*
 * The POSIX form of DirectoryListing, which reads one directory with opendir and readdir. The
 * constructor records the directory's device and inode through its open descriptor, and whether it
 * may be searched. Next must be called before Name or Kind, which read the current dirent. Kind
 * uses the entry type the listing reports when it can. For links and unknown types it stats the
 * entry relative to the directory descriptor, following links.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scan/walker.h"

struct DirectoryListing::State {
  DIR* listing = nullptr;
  const dirent* entry = nullptr;
  FileIdentity identity;
  // Without search permission no entry can be stat'ed, so Kind gives up on every entry.
  bool searchable = false;
};

// On any failure the listing stays null and IsOpen reports false. The identity comes from the open
// descriptor, so it is the directory actually listed.
DirectoryListing::DirectoryListing(const std::string& dir) : state_(std::make_unique<State>()) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  struct stat status;
  if (fstat(dirfd(listing), &status) != 0) {
    closedir(listing);
    return;
  }
  state_->listing = listing;
  state_->identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  // Describing an entry needs search permission on its directory: asked once, not per entry.
  state_->searchable = faccessat(dirfd(listing), ".", X_OK, AT_EACCESS) == 0;
}

DirectoryListing::~DirectoryListing() {
  if (state_->listing != nullptr) closedir(state_->listing);
}

bool DirectoryListing::IsOpen() const { return state_->listing != nullptr; }

FileIdentity DirectoryListing::Identity() const { return state_->identity; }

bool DirectoryListing::Next() {
  // readdir returns null at the end of the listing, which ends the caller's loop.
  state_->entry = readdir(state_->listing);
  return state_->entry != nullptr;
}

std::string_view DirectoryListing::Name() const { return state_->entry->d_name; }

EntryKind DirectoryListing::Kind() const {
  if (!state_->searchable) return EntryKind::Undescribed;
  switch (state_->entry->d_type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_REG:
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
      return EntryKind::NotDirectory;
    default:  // DT_LNK and DT_UNKNOWN: only the target, or the entry itself, can tell
      break;
  }
  struct stat status;
  // Flags 0 follow a link, so a link to a directory is a Directory, while a dangling link fails
  // and is Undescribed.
  if (fstatat(dirfd(state_->listing), state_->entry->d_name, &status, 0) != 0) {
    return EntryKind::Undescribed;
  }
  return S_ISDIR(status.st_mode) ? EntryKind::Directory : EntryKind::NotDirectory;
}
