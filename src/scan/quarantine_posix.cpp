#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "scan/quarantine.h"
#include "scan/test_hook.h"

struct MatchedFile::State {
  int directory = -1;
  std::string name;
  FileIdentity identity;

  bool NameLeadsToScannedFile() const {
    struct stat status;
    return directory >= 0 && fstatat(directory, name.c_str(), &status, 0) == 0 &&
           FileIdentity{static_cast<uint64_t>(status.st_dev),
                        static_cast<uint64_t>(status.st_ino)} == identity;
  }
};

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
  int directory;
  do {
    directory = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (directory < 0 && errno == EINTR);
  state_->directory = directory;
}

MatchedFile::~MatchedFile() {
  if (state_->directory >= 0) close(state_->directory);
}

bool MatchedFile::Remove() const {
  return state_->NameLeadsToScannedFile() &&
         unlinkat(state_->directory, state_->name.c_str(), 0) == 0;
}

RenameOutcome MatchedFile::RenameTo(const std::string& target) const {
  if (!state_->NameLeadsToScannedFile()) return RenameOutcome::Failed;
  if (renameat2(state_->directory, state_->name.c_str(), AT_FDCWD, target.c_str(),
                RENAME_NOREPLACE) == 0) {
    return RenameOutcome::Renamed;
  }
  return errno == EEXIST ? RenameOutcome::TargetExists : RenameOutcome::Failed;
}

ReadOnlyFile MatchedFile::Open() const {
  // Checked before the open too, so that nothing else (a device, say) is ever opened.
  if (!state_->NameLeadsToScannedFile()) return ReadOnlyFile();
  TestHook("before-action-open", state_->name);
  int descriptor;
  do {
    descriptor = openat(state_->directory, state_->name.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  ReadOnlyFile file(descriptor);
  FileStatus status;
  if (!file.Status(status) || status.identity != state_->identity) return ReadOnlyFile();
  return file;
}
