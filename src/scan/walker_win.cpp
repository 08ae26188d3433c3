#include <windows.h>

#include "core/platform.h"
#include "core/wide_path.h"
#include "scan/walker.h"

struct DirectoryListing::State {
  HANDLE listing = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW entry;
  std::string name;
  bool first_entry_unread = false;
  FileIdentity identity;
};

DirectoryListing::DirectoryListing(const std::string& dir) : state_(std::make_unique<State>()) {
  // The directory that dir leads to, a junction or directory link followed: the walk compares it
  // with the directories it is in, so that a link back up the tree is never entered again.
  FileStatus directory;
  if (!ProbeFile(dir, directory)) return;
  state_->identity = directory.identity;
  std::string pattern = dir;
  if (pattern.empty() || pattern.back() != kPathSeparator) pattern.push_back(kPathSeparator);
  pattern.push_back('*');
  // The basic information level leaves out the short names, which the walk never uses.
  state_->listing = FindFirstFileExW(SystemPath(pattern).c_str(), FindExInfoBasic, &state_->entry,
                                     FindExSearchNameMatch, nullptr, 0);
  state_->first_entry_unread = state_->listing != INVALID_HANDLE_VALUE;
}

// Listed by its path like the target: the system's handles have no small limit to save.
DirectoryListing::DirectoryListing(const DirectoryListing&, std::string_view path)
    : DirectoryListing(std::string(path)) {}

DirectoryListing::~DirectoryListing() {
  if (state_->listing != INVALID_HANDLE_VALUE) FindClose(state_->listing);
}

ListingState DirectoryListing::Status() const {
  return state_->listing != INVALID_HANDLE_VALUE ? ListingState::Open : ListingState::Skipped;
}

FileIdentity DirectoryListing::Identity() const { return state_->identity; }

bool DirectoryListing::Next() {
  if (state_->first_entry_unread) {
    state_->first_entry_unread = false;
  } else if (!FindNextFileW(state_->listing, &state_->entry)) {
    return false;
  }
  state_->name = Utf8(state_->entry.cFileName);
  return true;
}

bool DirectoryListing::ReadFailed() const { return false; }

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
