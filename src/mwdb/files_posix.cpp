/*
 * Implements the file helpers and NewFile on POSIX. Existence checks use stat or lstat, paths are
 * made absolute by text alone, and the program directory comes from /proc/self/exe. Directories
 * are created prefix by prefix. New files are created exclusively, and a whole file is replaced
 * through a temporary that is fsynced and renamed over the path. WriteAll and CreateExclusive are
 * shared by NewFile and WriteFileReplacing, and both retry calls interrupted by a signal.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "mwdb/file_io.h"
#include "mwdb/files.h"
#include "mwdb/new_file.h"

namespace {

// Loops over partial writes. A zero-byte write returns false so the loop cannot spin for ever.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

int CreateExclusive(const std::string& path) {
  int fd;
  do {
    // With O_CREAT|O_EXCL an existing entry, a dangling symlink included, makes open fail with
    // EEXIST instead of being opened. The 0666 mode is reduced by the umask.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  // On ERANGE the buffer is doubled and the call retried. Any other error yields an empty string,
  // and AbsolutePath then resolves a relative path from "/".
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string SystemError(const std::string& what, int error_number) {
  return what + ": " + std::generic_category().message(error_number);
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat info;
  // stat follows links, so a link to a regular file counts. EntryExists uses lstat instead, so a
  // dangling link counts there.
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool DirectoryExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string AbsolutePath(const std::string& path) {
  std::string unified = path;
  for (char& c : unified) {
    if (c == '\\') c = '/';
  }
  if (unified.empty() || unified.front() != '/') unified = CurrentDirectory() + "/" + unified;

  // Views point into unified, which outlives them. "/a/./b/../c/" keeps a and c and gives "/a/c".
  // A ".." at the root is dropped, so "/../x" gives "/x". Symlinks are not resolved.
  std::vector<std::string_view> parts;
  std::string_view rest = unified;
  while (!rest.empty()) {
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string absolute;
  for (const std::string_view part : parts) {
    absolute.push_back('/');
    absolute += part;
  }
  return absolute;
}

std::string ProgramDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    // readlink neither terminates nor reports truncation. A length equal to the buffer size may be
    // cut short, so the buffer is doubled and the call repeated.
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<size_t>(length) < buffer.size()) {
      std::string program = AbsolutePath(std::string(buffer.data(), static_cast<size_t>(length)));
      // The trailing slash is kept: "/usr/bin/tool" gives "/usr/bin/".
      return program.substr(0, program.rfind('/') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool CreateDirectories(const std::string& path) {
  // The search starts at 1 to skip the root's slash. For "/a/b/c" it creates "/a" and "/a/b", and
  // the final mkdir creates "/a/b/c".
  for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    const std::string parent = path.substr(0, end);
    if (!DirectoryExists(parent) && mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      return false;
    }
  }
  // The mkdir result is ignored; a directory that already existed still passes the final check.
  if (!path.empty()) mkdir(path.c_str(), 0777);
  return DirectoryExists(path);
}

NewFile::~NewFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

CopyOutcome NewFile::Create(const std::string& path) {
  handle_ = CreateExclusive(path);
  // Only EEXIST maps to TargetExists; every other errno is Failed.
  if (handle_ >= 0) return CopyOutcome::Copied;
  return errno == EEXIST ? CopyOutcome::TargetExists : CopyOutcome::Failed;
}

bool NewFile::Write(const void* data, size_t length) {
  return WriteAll(static_cast<int>(handle_), static_cast<const char*>(data), length);
}

bool NewFile::Commit() {
  // handle_ is reset first so the destructor cannot close the descriptor again. Close runs even
  // when fsync fails, and both must succeed.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

bool WriteFileReplacing(const std::string& path, std::string_view bytes, std::string& error) {
  std::string temporary;
  int fd = -1;
  // Names are path.tmp-PID-N for N up to 99, so the temporary lies in path's directory. Only
  // EEXIST moves on to the next N; any other error stops the search.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    fd = CreateExclusive(temporary);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = SystemError("cannot create " + temporary, errno);
    return false;
  }

  // Only the first error is reported, and close runs whatever happened before it.
  std::string failure;
  if (!WriteAll(fd, bytes.data(), bytes.size())) {
    failure = SystemError("cannot write " + temporary, errno);
  } else if (fsync(fd) != 0) {
    failure = SystemError("cannot flush " + temporary, errno);
  }
  if (close(fd) != 0 && failure.empty()) failure = SystemError("cannot close " + temporary, errno);
  if (failure.empty() && rename(temporary.c_str(), path.c_str()) != 0) {
    failure = SystemError("cannot rename " + temporary + " to " + path, errno);
  }
  if (failure.empty()) return true;
  // On any failure the temporary is removed and path is left untouched.
  unlink(temporary.c_str());
  error = failure;
  return false;
}
