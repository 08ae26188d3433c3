#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "act/quarantine.h"
#include "core/posix_files.h"
#include "core/test_hook.h"

namespace {

FileIdentity IdentityOf(const struct stat& status) {
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace

struct MatchedFile::State {
  int directory = -1;
  std::string name;
  FileIdentity identity;

  bool NameLeadsToScannedFile() const {
    struct stat status;
    return directory >= 0 && fstatat(directory, name.c_str(), &status, 0) == 0 &&
           IdentityOf(status) == identity;
  }
};

void KeepToSystemNameRules(std::string&) {}

std::string_view SourceName(std::string_view path) {
  return path.substr(path.find_last_of("/\\") + 1);
}

MatchedFile::MatchedFile(const std::string& path, const FileIdentity& identity)
    : state_(std::make_unique<State>()) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  state_->name = path.substr(slash + 1);
  state_->identity = identity;
  // Links on the way to the directory are followed, as the walk followed them; once it is open,
  // a link planted in its place no longer changes which directory the name is looked up in.
  // Opened at any depth, a piece at a time where the path is longer than one call takes.
  state_->directory = OpenPath(parent, O_RDONLY | O_DIRECTORY);
}

MatchedFile::~MatchedFile() {
  if (state_->directory >= 0) close(state_->directory);
}

bool MatchedFile::Remove() const {
  return state_->NameLeadsToScannedFile() &&
         unlinkat(state_->directory, state_->name.c_str(), 0) == 0;
}

RenameOutcome MatchedFile::RenameTo(const PinnedDirectory& directory,
                                    const std::string& name) const {
  if (!state_->NameLeadsToScannedFile()) return RenameOutcome::Failed;
  if (renameat2(state_->directory, state_->name.c_str(), static_cast<int>(directory.Handle()),
                name.c_str(), RENAME_NOREPLACE) == 0) {
    return RenameOutcome::Renamed;
  }
  return errno == EEXIST ? RenameOutcome::TargetExists : RenameOutcome::Failed;
}

ReadOnlyFile MatchedFile::Open() const {
  // Looked up for its status only, and opened for reading as the file that lookup found once it
  // is the scanned one: a name swapped for a device or pipe meanwhile is never opened.
  if (state_->directory < 0) return ReadOnlyFile();
  TestHook("before-action-open", state_->name);
  const int found = OpenAtRetrying(state_->directory, state_->name.c_str(), O_PATH);
  if (found < 0) return ReadOnlyFile();
  struct stat status;
  const bool scanned = fstat(found, &status) == 0 && IdentityOf(status) == state_->identity;
  ReadOnlyFile file(scanned ? ReopenForReading(found, status.st_uid) : -1);
  close(found);
  return file;
}
