// The declarations of Windows 10 1809 (the extended delete disposition); the program still
// runs on older systems, where that call fails and the fallback is taken.
#define _WIN32_WINNT 0x0A000006
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "act/quarantine.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "core/relative_entry_win.h"
#include "core/test_hook.h"
#include "core/wide_path.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The longest path the system holds, 32,767 characters, in bytes and with room to spare.
constexpr size_t kLongestPathBytes = 64 * 1024;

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
  return Handle(CreateFileW(SystemPath(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Where the handle leads on its volume ("\dir\name"), at any length: Wine refuses the final
// path name past 259 characters.
std::wstring PathOnVolume(HANDLE handle) {
  std::vector<char> buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t));
  for (;;) {
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                     static_cast<DWORD>(buffer.size()))) {
      return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
    }
    if (GetLastError() != ERROR_MORE_DATA || buffer.size() > kLongestPathBytes) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool SameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool RefusedInWindowsNames(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) !=
                                                      std::string_view::npos;
}

// A name whose part before its first dot is one of these (blanks after it dropped) names the
// device, whatever its extension, for every program that opens it by an ordinary path.
bool NamesADevice(std::wstring_view stem) {
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  for (const std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL"}) {
    if (SameNameIgnoringCase(stem, device)) return true;
  }
  if (stem.size() != 4) return false;
  const bool port = SameNameIgnoringCase(stem.substr(0, 3), L"COM") ||
                    SameNameIgnoringCase(stem.substr(0, 3), L"LPT");
  const wchar_t number = stem[3];
  return port && ((number >= L'0' && number <= L'9') || number == L'\u00B9' ||
                  number == L'\u00B2' || number == L'\u00B3');
}

// Times of zero are left as they are; attributes of zero would mean "unchanged" as well.
bool SetAttributes(HANDLE entry, DWORD attributes) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
}

std::wstring WithoutTrailingDotsAndBlanks(std::wstring name) {
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  return name;
}

// The system refuses a delete disposition on a read-only entry, and malware often makes itself
// read-only. Where the system has the extended disposition it ignores the attribute and removes
// the name at once; elsewhere the attribute is cleared through the handle first, and set again
// when the delete is refused all the same, so that a failed delete changes nothing.
bool MarkForDeletion(HANDLE entry) {
  FILE_DISPOSITION_INFO_EX extended = {FILE_DISPOSITION_FLAG_DELETE |
                                       FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                       FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (SetFileInformationByHandle(entry, FileDispositionInfoEx, &extended, sizeof extended)) {
    return true;
  }
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic)) return false;
  const DWORD attributes = basic.FileAttributes;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only && !SetAttributes(entry, attributes & ~FILE_ATTRIBUTE_READONLY)) return false;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition)) {
    return true;
  }
  if (read_only) SetAttributes(entry, attributes);
  return false;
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

  // The rename itself, through a handle closed on return.
  RenameOutcome RenameEntry(const PinnedDirectory& directory, const std::string& name) const;

  // Following a final link as the scan did, without opening the file for reading.
  bool PathLeadsToScannedFile() const {
    FileStatus status;
    return ProbeFile(path, status) && status.identity == identity;
  }

  // Wine opens a final Unix link as its target in spite of the flag, and deleting or renaming
  // through that handle would remove or move the target; such an entry is not under its own
  // name in its directory. Wine also reports every name without its trailing dots and blanks,
  // a form that a handle opened by the long form never has on Windows.
  bool NamedByPath(HANDLE entry) const {
    const size_t cut = path.find_last_of("\\/");
    std::string parent = cut == std::string::npos ? "." : path.substr(0, cut);
    if (parent.empty() || parent.back() == ':') parent = path.substr(0, cut + 1);
    const Handle directory = OpenPath(parent, 0, 0);
    std::wstring expected = directory.IsOpen() ? PathOnVolume(directory.Get()) : L"";
    if (expected.empty()) return false;
    if (expected.back() != L'\\') expected.push_back(L'\\');
    expected += Utf16(path.substr(cut + 1));
    const std::wstring named = PathOnVolume(entry);
    return SameNameIgnoringCase(named, expected) ||
           SameNameIgnoringCase(named, WithoutTrailingDotsAndBlanks(expected));
  }
};

// Every change is one ASCII byte for another, so the name keeps its length and its UTF-8.
void KeepToSystemNameRules(std::string& name) {
  for (char& c : name) {
    if (RefusedInWindowsNames(c)) c = '_';
  }
  // The system drops a final dot or blank from a name given by an ordinary path.
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.back() = '_';
  const size_t dot = name.find('.');
  if (!NamesADevice(Utf16(std::string_view(name).substr(0, dot)))) return;
  name[dot == std::string::npos ? 0 : dot] = '_';
}

std::string_view SourceName(std::string_view path) {
  return path.substr(path.find_last_of("/\\:") + 1);
}

MatchedFile::MatchedFile(const std::string& path, const FileIdentity& identity)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  state_->identity = identity;
}

MatchedFile::~MatchedFile() = default;

// The entry goes when the handle is closed, and a delete accepted on the handle can still fail
// then (Wine skips it on a file system it cannot write, say): only a name that no longer leads
// to the scanned file counts as deleted.
bool MatchedFile::Remove() const {
  {
    const Handle entry =
        state_->OpenScannedEntry(DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!entry.IsOpen() || !MarkForDeletion(entry.Get())) return false;
  }
  return !state_->PathLeadsToScannedFile();
}

// Never replaces an entry; to another volume the rename fails and the caller copies instead.
// The target is named relative to the directory's handle, so that nothing done to its path
// leads the rename elsewhere.
RenameOutcome MatchedFile::RenameTo(const PinnedDirectory& directory,
                                    const std::string& name) const {
  const RenameOutcome outcome = state_->RenameEntry(directory, name);
  // As for a delete, the name must be gone once the handle is closed.
  if (outcome == RenameOutcome::Renamed && state_->PathLeadsToScannedFile()) {
    return RenameOutcome::Failed;
  }
  return outcome;
}

RenameOutcome MatchedFile::State::RenameEntry(const PinnedDirectory& directory,
                                              const std::string& name) const {
  const Handle entry = OpenScannedEntry(DELETE | FILE_READ_ATTRIBUTES);
  if (!entry.IsOpen()) return RenameOutcome::Failed;
  const std::wstring wide = Utf16(name);
  const size_t name_bytes = wide.size() * sizeof(wchar_t);
  std::vector<char> buffer(std::max(sizeof(FILE_RENAME_INFORMATION),
                                    offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = reinterpret_cast<HANDLE>(directory.Handle());
  rename->FileNameLength = static_cast<ULONG>(name_bytes);
  wide.copy(rename->FileName, wide.size());
  IO_STATUS_BLOCK io;
  const NTSTATUS status = NtSetInformationFile(entry.Get(), &io, rename,
                                               static_cast<ULONG>(buffer.size()),
                                               FileRenameInformation);
  if (NT_SUCCESS(status)) return RenameOutcome::Renamed;
  return status == kNameCollision ? RenameOutcome::TargetExists : RenameOutcome::Failed;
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
