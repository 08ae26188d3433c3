#include "core/new_file.h"

#include <windows.h>

#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/private_security_win.h"
#include "core/relative_entry_win.h"
#include "core/wide_path.h"

namespace {

bool TakenError(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

// Taken only when the name can be seen: where the system hides an entry from the attribute query
// (a dangling Unix link on an emulated system) a caller looking for a free name would otherwise
// try that name for ever. A link under the name is neither followed nor replaced.
CreateOutcome NewFile::Create(const std::string& path) {
  const HANDLE file = CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    handle_ = reinterpret_cast<intptr_t>(file);
    return CreateOutcome::Created;
  }
  const DWORD error = GetLastError();
  const bool taken = TakenError(error) && EntryExists(path);
  SetLastError(error);
  return taken ? CreateOutcome::NameTaken : CreateOutcome::Failed;
}

// A name that an entry already has is taken whether the entry can be seen or not (a dangling Unix
// link on an emulated system): the caller's search for a free name is bounded.
CreateOutcome NewFile::CreateIn(const PinnedDirectory& directory, const std::string& name) {
  if (PrivateFileSecurity() == nullptr) return CreateOutcome::Failed;
  NTSTATUS status;
  const HANDLE file = OpenRelative(reinterpret_cast<HANDLE>(directory.Handle()), name,
                                   GENERIC_WRITE, FILE_CREATE,
                                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                                   PrivateFileSecurity(), status);
  if (file != INVALID_HANDLE_VALUE) {
    handle_ = reinterpret_cast<intptr_t>(file);
    return CreateOutcome::Created;
  }
  return status == kNameCollision ? CreateOutcome::NameTaken : CreateOutcome::Failed;
}

bool NewFile::Write(const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const DWORD piece = static_cast<DWORD>(length < (1u << 30) ? length : 1u << 30);
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), bytes, piece, &written, nullptr) || written == 0) {
      return false;
    }
    bytes += written;
    length -= written;
  }
  return true;
}

bool NewFile::Flush() { return FlushFileBuffers(AsHandle(handle_)); }

bool NewFile::Close() { return CloseHandle(AsHandle(std::exchange(handle_, -1))); }

bool NewFile::Commit() {
  const bool flushed = Flush();
  return Close() && flushed;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool RemoveFile(const std::string& path) { return DeleteFileW(SystemPath(path).c_str()); }

std::string LastSystemError() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }
