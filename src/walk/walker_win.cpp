#include <windows.h>

#include "core/platform.h"
#include "core/wide_path.h"
#include "walk/walker.h"

namespace {

// Refused by its access list, gone, or no directory any more: skipped in silence, as on Linux.
// Anything else (a path past what the system takes, a share that went away) hides what the
// directory holds.
bool IsSilentRefusal(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_FILE_NOT_FOUND ||
         error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY || error == ERROR_DELETE_PENDING;
}

}  // namespace

struct DirectoryListing::State {
  HANDLE listing = INVALID_HANDLE_VALUE;
  ListingState status = ListingState::Skipped;
  WIN32_FIND_DATAW entry;
  std::string name;
  bool first_entry_unread = false;
  bool read_failed = false;
  FileIdentity identity;

  void Refuse(DWORD error) {
    status = IsSilentRefusal(error) ? ListingState::Skipped : ListingState::Failed;
  }
};

DirectoryListing::DirectoryListing(const std::string& dir) : state_(std::make_unique<State>()) {
  // The directory that dir leads to, a junction or directory link followed: the walk compares it
  // with the directories it is in, so that a link back up the tree is never entered again.
  FileStatus directory;
  if (!ProbeFile(dir, directory)) {
    state_->Refuse(GetLastError());
    return;
  }
  // A file put in the directory's place since the parent was listed.
  if (directory.regular) return;
  state_->identity = directory.identity;
  std::string pattern = dir;
  if (pattern.empty() || pattern.back() != kPathSeparator) pattern.push_back(kPathSeparator);
  pattern.push_back('*');
  // The basic information level leaves out the short names, which the walk never uses.
  state_->listing = FindFirstFileExW(SystemPath(pattern).c_str(), FindExInfoBasic, &state_->entry,
                                     FindExSearchNameMatch, nullptr, 0);
  if (state_->listing == INVALID_HANDLE_VALUE) {
    state_->Refuse(GetLastError());
    return;
  }
  state_->status = ListingState::Open;
  state_->first_entry_unread = true;
}

// Listed by its path like the target: the system's handles have no small limit to save.
DirectoryListing::DirectoryListing(const DirectoryListing&, std::string_view path)
    : DirectoryListing(std::string(path)) {}

DirectoryListing::~DirectoryListing() {
  if (state_->listing != INVALID_HANDLE_VALUE) FindClose(state_->listing);
}

ListingState DirectoryListing::Status() const { return state_->status; }

FileIdentity DirectoryListing::Identity() const { return state_->identity; }

EntryGuard DirectoryListing::Guard() const { return EntryGuard::None; }

bool DirectoryListing::Next() {
  if (state_->first_entry_unread) {
    state_->first_entry_unread = false;
  } else if (!FindNextFileW(state_->listing, &state_->entry)) {
    // Access is checked when the listing is opened: any failure after that loses entries.
    state_->read_failed = GetLastError() != ERROR_NO_MORE_FILES;
    return false;
  }
  state_->name = Utf8(state_->entry.cFileName);
  return true;
}

BatchRead DirectoryListing::LastBatchRead() const { return BatchRead::None; }

void DirectoryListing::VisitFreshDirectories(const std::function<void(std::string_view)>&) const {}

bool DirectoryListing::ReadFailed() const { return state_->read_failed; }

std::string_view DirectoryListing::Name() const { return state_->name; }

// The listing describes every entry itself: a directory link or junction carries the directory
// attribute and is walked, a file link is a file.
EntryKind DirectoryListing::Kind() const {
  const DWORD attributes = state_->entry.dwFileAttributes;
  const bool linked = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return linked ? EntryKind::LinkedDirectory : EntryKind::Directory;
  }
  return linked ? EntryKind::LinkedFile : EntryKind::RegularFile;
}

void DirectoryListing::Release() {}
