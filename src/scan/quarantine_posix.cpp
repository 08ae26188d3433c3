#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "scan/quarantine.h"

std::string_view SourceName(std::string_view path) {
  return path.substr(path.find_last_of("/\\") + 1);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

RenameOutcome RenameWithoutReplacing(const std::string& source, const std::string& target) {
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return RenameOutcome::Renamed;
  }
  return errno == EEXIST ? RenameOutcome::TargetExists : RenameOutcome::Failed;
}
