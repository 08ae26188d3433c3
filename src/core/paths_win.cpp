#include "core/paths.h"

#include <windows.h>

#include <optional>
#include <vector>

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The attributes of what path leads to: a reparse point (a link or junction) is followed, and
// none when its target is missing.
std::optional<DWORD> TargetAttributes(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return attributes;
  const HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (!known) return std::nullopt;
  return info.dwFileAttributes;
}

}  // namespace

bool FileExists(const std::string& path) {
  const std::optional<DWORD> attributes = TargetAttributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool EntryExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DirectoryExists(const std::string& path) {
  const std::optional<DWORD> attributes = TargetAttributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The system's own full-path form: drive and working directory added, "/" written as "\",
// "." and ".." removed by text alone.
std::string AbsolutePath(const std::string& path) {
  const std::string given = path.empty() ? "." : path;
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetFullPathNameA(given.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return path;
    if (length < buffer.size()) {
      std::string absolute(buffer.data(), length);
      // "C:\" keeps its separator; any longer path loses a trailing one, as on Linux.
      if (absolute.size() > 3 && absolute.back() == '\\') absolute.pop_back();
      return absolute;
    }
    buffer.resize(length);
  }
}

std::string ProgramDirectory() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      const std::string program = AbsolutePath(std::string(buffer.data(), length));
      return program.substr(0, program.rfind('\\') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool CreateDirectories(const std::string& path) {
  for (size_t end = 1; end < path.size(); ++end) {
    if (!IsSeparator(path[end])) continue;
    const std::string parent = path.substr(0, end);
    // A failure here (a drive root, a name held by a file) shows in the final check.
    if (!DirectoryExists(parent)) CreateDirectoryA(parent.c_str(), nullptr);
  }
  if (!path.empty()) CreateDirectoryA(path.c_str(), nullptr);
  return DirectoryExists(path);
}
