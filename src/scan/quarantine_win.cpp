#include <windows.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "core/paths.h"
#include "scan/quarantine.h"
#include "scan/test_hook.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (IsOpen()) CloseHandle(handle_);
  }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The backup flag admits directories, so that a directory swapped in under the name is seen
// for what it is instead of failing the open.
Handle OpenPath(const std::string& path, DWORD access, DWORD flags) {
  return Handle(CreateFileA(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The code page of the A functions, in which every path of the program is written.
std::wstring Wide(const std::string& text) {
  const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  const int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return wide;
}

std::wstring FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

bool SameNameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A rename through a handle takes the system's own form of a full path ("\??\C:\...").
std::wstring SystemPath(const std::string& path) {
  const std::wstring wide = Wide(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.starts_with(L"\\\\?\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

bool RenameThroughHandle(HANDLE entry, const std::string& target) {
  const std::wstring name = SystemPath(target);
  if (name.empty()) return false;
  const size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  name.copy(rename->FileName, name.size());
  return SetFileInformationByHandle(entry, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size()));
}

}  // namespace

// The actions go through a handle on the entry itself, so that what was checked is what is
// deleted or renamed, whatever happens to the path meanwhile. A final reparse point is opened
// as itself: a link to the scanned file is accepted by its target's identity and then loses the
// link, never the target.
struct MatchedFile::State {
  std::string path;
  FileIdentity identity;

  Handle OpenScannedEntry(DWORD access) const {
    Handle entry = OpenPath(path, access, FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION info;
    if (!entry.IsOpen() || !GetFileInformationByHandle(entry.Get(), &info)) return Handle();
    if (IdentityOf(info) == identity) return NamedByPath(entry.Get()) ? std::move(entry) : Handle();
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return link && PathLeadsToScannedFile() ? std::move(entry) : Handle();
  }

  // Following a final link as the scan did, without opening the file for reading.
  bool PathLeadsToScannedFile() const {
    FileStatus status;
    return ProbeFile(path, status) && status.identity == identity;
  }

  // Wine opens a final Unix link as its target in spite of the flag, and deleting or renaming
  // through that handle would remove or move the target; such an entry is not under its own
  // name in its directory.
  bool NamedByPath(HANDLE entry) const {
    const size_t cut = path.find_last_of("\\/");
    std::string parent = cut == std::string::npos ? "." : path.substr(0, cut);
    if (parent.empty() || parent.back() == ':') parent = path.substr(0, cut + 1);
    const Handle directory = OpenPath(parent, 0, 0);
    std::wstring expected = directory.IsOpen() ? FinalPath(directory.Get()) : L"";
    if (expected.empty()) return false;
    if (expected.back() != L'\\') expected.push_back(L'\\');
    expected += Wide(path.substr(cut + 1));
    return SameNameIgnoringCase(FinalPath(entry), expected);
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
  const Handle entry = state_->OpenScannedEntry(DELETE | FILE_READ_ATTRIBUTES);
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return entry.IsOpen() && SetFileInformationByHandle(entry.Get(), FileDispositionInfo,
                                                      &disposition, sizeof disposition);
}

// Never replaces an entry; to another volume the rename fails and the caller copies instead.
RenameOutcome MatchedFile::RenameTo(const std::string& target) const {
  const Handle entry = state_->OpenScannedEntry(DELETE | FILE_READ_ATTRIBUTES);
  if (!entry.IsOpen()) return RenameOutcome::Failed;
  if (RenameThroughHandle(entry.Get(), target)) return RenameOutcome::Renamed;
  // As for a copy, a name is taken only when it can be seen, so that the search for a free one
  // ends.
  const DWORD error = GetLastError();
  const bool taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  return taken && EntryExists(target) ? RenameOutcome::TargetExists : RenameOutcome::Failed;
}

// Checked before the open for reading too, so that nothing else (a named pipe that Wine shows,
// say) is ever opened for reading; then checked on the reading handle, which is what is copied.
ReadOnlyFile MatchedFile::Open() const {
  if (!state_->PathLeadsToScannedFile()) return ReadOnlyFile();
  TestHook("before-action-open", state_->path);
  ReadOnlyFile file;
  FileStatus status;
  if (!file.Open(state_->path) || !file.Status(status) || status.identity != state_->identity) {
    return ReadOnlyFile();
  }
  return file;
}
