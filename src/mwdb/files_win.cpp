#include <windows.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "mwdb/file_io.h"
#include "mwdb/files.h"
#include "mwdb/new_file.h"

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

bool WriteAll(HANDLE file, const char* data, size_t length) {
  while (length > 0) {
    const DWORD piece = static_cast<DWORD>(length < (1u << 30) ? length : 1u << 30);
    DWORD written = 0;
    if (!WriteFile(file, data, piece, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

// A new file that nothing existed under; a link under the name is neither followed nor replaced.
HANDLE CreateExclusive(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool TakenError(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

// Taken only when the name can be seen: where the system hides an entry from the attribute query
// (a dangling Unix link on an emulated system) a caller looking for a free name would otherwise
// try that name for ever.
CopyOutcome CreateFailure(const std::string& target) {
  return TakenError(GetLastError()) && EntryExists(target) ? CopyOutcome::TargetExists
                                                           : CopyOutcome::Failed;
}

std::string SystemError(const std::string& what, DWORD error) {
  return what + ": " + std::system_category().message(static_cast<int>(error));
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

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

CopyOutcome NewFile::Create(const std::string& path) {
  const HANDLE file = CreateExclusive(path);
  if (file == INVALID_HANDLE_VALUE) return CreateFailure(path);
  handle_ = reinterpret_cast<intptr_t>(file);
  return CopyOutcome::Copied;
}

bool NewFile::Write(const void* data, size_t length) {
  return WriteAll(reinterpret_cast<HANDLE>(handle_), static_cast<const char*>(data), length);
}

bool NewFile::Commit() {
  const HANDLE file = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  const bool flushed = FlushFileBuffers(file);
  return CloseHandle(file) && flushed;
}

bool WriteFileReplacing(const std::string& path, std::string_view bytes, std::string& error) {
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    temporary = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(attempt);
    file = CreateExclusive(temporary);
    if (file == INVALID_HANDLE_VALUE && !TakenError(GetLastError())) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = SystemError("cannot create " + temporary, GetLastError());
    return false;
  }

  std::string failure;
  if (!WriteAll(file, bytes.data(), bytes.size())) {
    failure = SystemError("cannot write " + temporary, GetLastError());
  } else if (!FlushFileBuffers(file)) {
    failure = SystemError("cannot flush " + temporary, GetLastError());
  }
  if (!CloseHandle(file) && failure.empty()) {
    failure = SystemError("cannot close " + temporary, GetLastError());
  }
  if (failure.empty() &&
      !MoveFileExA(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = SystemError("cannot rename " + temporary + " to " + path, GetLastError());
  }
  if (failure.empty()) return true;
  DeleteFileA(temporary.c_str());
  error = failure;
  return false;
}
