#include <windows.h>

#include <utility>

#include "core/file_io.h"
#include "core/wide_path.h"

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr intptr_t kNoHandle = -1;  // INVALID_HANDLE_VALUE

}  // namespace

ReadOnlyFile::~ReadOnlyFile() { Close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

bool ReadOnlyFile::Open(const std::string& path) {
  Close();
  const HANDLE handle = CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(handle);
  return true;
}

// Windows directories hold no devices or pipes, and links are followed by the open itself.
OpenOutcome ReadOnlyFile::OpenRegular(const std::string& path, EntryType, FileStatus& status) {
  if (!Open(path) || !Status(status)) return OpenOutcome::Failed;
  if (status.regular) return OpenOutcome::Opened;
  Close();
  return OpenOutcome::Failed;
}

void ReadOnlyFile::Close() {
  if (handle_ >= 0) {
    CloseHandle(AsHandle(handle_));
    handle_ = kNoHandle;
  }
}

int64_t ReadOnlyFile::ReadAt(int64_t offset, void* buffer, size_t length) const {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const uint64_t position = static_cast<uint64_t>(offset) + done;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD wanted = static_cast<DWORD>(length - done < (1u << 30) ? length - done : 1u << 30);
    DWORD count = 0;
    if (!ReadFile(AsHandle(handle_), bytes + done, wanted, &count, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (count == 0) break;
    done += count;
  }
  return static_cast<int64_t>(done);
}

// The system's own read-ahead serves sequential reads; there is no advice to give afterwards.
void* ReadOnlyFile::MapCopy(int64_t, size_t, size_t, size_t) const { return nullptr; }

void ReadOnlyFile::AdviseSequential() const {}

void ReadOnlyFile::ReadAsOwnData() {}

bool HandleStatus(intptr_t handle, FileStatus& status) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(AsHandle(handle), &info)) return false;
  status.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
  status.regular = GetFileType(AsHandle(handle)) == FILE_TYPE_DISK &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  status.identity = {info.dwVolumeSerialNumber,
                     (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

// Opened without any access right, which reading the content would need; the backup flag admits
// directories, and reparse points are followed as a link would be.
bool ProbeFile(const std::string& path, FileStatus& status) {
  const HANDLE handle =
      CreateFileW(SystemPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return handle != INVALID_HANDLE_VALUE &&
         ReadOnlyFile(reinterpret_cast<intptr_t>(handle)).Status(status);
}

// Windows keeps no such rule: who may write where is the access lists' business there.
std::string RootTrustProblem(const FileStatus&) { return {}; }
// An open that meets an opportunistic lock here waits for its break itself.
std::chrono::milliseconds LeaseBreakWait() { return {}; }
// Handles have no per-process limit to raise here.
void RaiseOpenFileLimit() {}
int64_t FreeDescriptors() { return int64_t{1} << 20; }
