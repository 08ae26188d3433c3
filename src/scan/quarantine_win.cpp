#include <windows.h>

#include "mwdb/files.h"
#include "scan/quarantine.h"

struct MatchedFile::State {
  std::string path;
  FileIdentity identity;

  // Opened without any access right, following a final link as the scan did.
  bool PathLeadsToScannedFile() const {
    const HANDLE handle =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return known &&
           FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow} ==
               identity;
  }
};

std::string_view SourceName(std::string_view path) {
  return path.substr(path.find_last_of("/\\:") + 1);
}

MatchedFile::MatchedFile(const std::string& path, const FileIdentity& identity)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  state_->identity = identity;
}

MatchedFile::~MatchedFile() = default;

bool MatchedFile::Remove() const {
  return state_->PathLeadsToScannedFile() && DeleteFileA(state_->path.c_str());
}

// Without MOVEFILE_REPLACE_EXISTING the move never replaces an entry; MOVEFILE_COPY_ALLOWED lets
// it carry the file to another drive itself.
RenameOutcome MatchedFile::RenameTo(const std::string& target) const {
  if (!state_->PathLeadsToScannedFile()) return RenameOutcome::Failed;
  if (MoveFileExA(state_->path.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED)) {
    return RenameOutcome::Renamed;
  }
  // As for a copy, a name is taken only when it can be seen, so that the search for a free one ends.
  const DWORD error = GetLastError();
  const bool taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  return taken && EntryExists(target) ? RenameOutcome::TargetExists : RenameOutcome::Failed;
}

// The identity is taken from the handle that was opened, so what is read is the scanned file.
ReadOnlyFile MatchedFile::Open() const {
  ReadOnlyFile file;
  FileStatus status;
  if (!file.Open(state_->path) || !file.Status(status) || status.identity != state_->identity) {
    return ReadOnlyFile();
  }
  return file;
}
