#include "core/paths.h"

#include <windows.h>

#include <optional>

#include "core/wide_path.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The attributes of what path leads to: a reparse point (a link or junction) is followed, and
// none when its target is missing.
std::optional<DWORD> TargetAttributes(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return attributes;
  const HANDLE handle =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (!known) return std::nullopt;
  return info.dwFileAttributes;
}

std::wstring FullPathName(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

// A device path (\\.\) has no long form and keeps its own.
std::wstring LongForm(const std::wstring& full) {
  if (full.starts_with(L"\\\\.\\") || full.starts_with(kLongPathPrefix)) return full;
  if (full.starts_with(L"\\\\")) return std::wstring(kLongUncPrefix) + full.substr(2);
  return std::wstring(kLongPathPrefix) + full;
}

std::string CurrentProgramFile() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return Utf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

bool FileExists(const std::string& path) {
  const std::optional<DWORD> attributes = TargetAttributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool EntryExists(const std::string& path) {
  return GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DirectoryExists(const std::string& path) {
  const std::optional<DWORD> attributes = TargetAttributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The system's own full-path form (drive and working directory added, "/" written as "\", "."
// and ".." removed by text alone), then written in the long form, so that every name the walk
// appends to it is used as it is. A path in the long form already is the user's own choice and
// is never normalised again.
std::string AbsolutePath(const std::string& path) {
  if (path.starts_with("\\\\?\\")) return path;
  std::wstring full = FullPathName(Utf16(path.empty() ? "." : path));
  if (full.empty()) return path;
  // "C:\" keeps its separator; any longer path loses a trailing one, as on Linux.
  if (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return Utf8(LongForm(full));
}

std::string ProgramDirectory() {
  const std::string program = CurrentProgramFile();
  if (program.empty()) return {};
  const std::string absolute = AbsolutePath(program);
  return absolute.substr(0, absolute.rfind('\\') + 1);
}

// Made absolute first: what the run will use, and no length limit on the way.
bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  const std::string absolute = AbsolutePath(path);
  const size_t prefix_length = absolute.starts_with("\\\\?\\") ? 4 : 0;
  for (size_t end = prefix_length + 1; end < absolute.size(); ++end) {
    if (!IsSeparator(absolute[end])) continue;
    const std::string parent = absolute.substr(0, end);
    // A failure here (a drive root, a name held by a file) shows in the final check.
    if (!DirectoryExists(parent)) CreateDirectoryW(Utf16(parent).c_str(), nullptr);
  }
  CreateDirectoryW(Utf16(absolute).c_str(), nullptr);
  return DirectoryExists(absolute);
}
