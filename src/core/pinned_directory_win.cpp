#include "core/pinned_directory.h"

#include <windows.h>

#include "core/paths.h"
#include "core/private_security_win.h"
#include "core/relative_entry_win.h"
#include "core/wide_path.h"

namespace {

constexpr DWORD kDefaultNameLimit = 255;

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

bool CreatePrivateDirectory(const std::string& path) {
  const size_t end = path.find_last_not_of("\\/");
  const size_t parent_end = end == std::string::npos ? end : path.find_last_of("\\/", end);
  if (parent_end != std::string::npos && parent_end > 0) {
    CreateDirectories(path.substr(0, parent_end));
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, PrivateDirectorySecurity(), FALSE};
  if (attributes.lpSecurityDescriptor == nullptr) return false;
  CreateDirectoryW(SystemPath(path).c_str(), &attributes);
  return DirectoryExists(path);
}

PinnedDirectory::~PinnedDirectory() { Close(); }

// Shared for everything, renaming and deleting included, as the program's other opens are: what
// the run holds is the directory itself, wherever it goes.
bool PinnedDirectory::Open(const std::string& path) {
  Close();
  const HANDLE handle = CreateFileW(
      SystemPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(handle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    Close();
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  DWORD longest = 0;
  const bool known =
      GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0);
  name_limit_ = known && longest > 0 ? longest : kDefaultNameLimit;
  return true;
}

// No user id stands for every right on Windows; the access lists guard the quarantine there.
RootPin PinnedDirectory::OpenAsRoot(const std::string&, std::string&) { return RootPin::NotRoot; }

void PinnedDirectory::Close() {
  if (IsOpen()) CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

bool PinnedDirectory::IsOpen() const { return handle_ != -1; }

bool PinnedDirectory::Status(FileStatus& status) const {
  return IsOpen() && HandleStatus(handle_, status);
}

// The access list replaces the one the file brought along; a link (reparse point) keeps its own.
void PinnedDirectory::MakePrivate(const std::string& name) const {
  NTSTATUS status;
  const HANDLE entry = OpenRelative(AsHandle(handle_), name, WRITE_DAC | FILE_READ_ATTRIBUTES,
                                    FILE_OPEN, FILE_OPEN_REPARSE_POINT, nullptr, status);
  if (entry == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  if (PrivateFileSecurity() != nullptr && GetFileInformationByHandle(entry, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    SetKernelObjectSecurity(entry, DACL_SECURITY_INFORMATION, PrivateFileSecurity());
  }
  CloseHandle(entry);
}
