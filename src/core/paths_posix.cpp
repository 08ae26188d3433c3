/*
 * Answers file-system questions by path on POSIX. Existence checks use stat, which follows links,
 * or lstat, which does not. AbsolutePath folds "." and ".." as text only, ProgramDirectory
 * resolves the running executable's link through it, and CreateDirectories trusts only a final
 * DirectoryExists.
 */
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace {

std::string CurrentDirectory() {
  // Doubles on ERANGE until the name fits; any other failure gives an empty string.
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat info;
  // lstat does not follow a link, so a dangling one still counts as an entry.
  return lstat(path.c_str(), &info) == 0;
}

bool DirectoryExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string AbsolutePath(const std::string& path) {
  const std::string joined =
      !path.empty() && path.front() == '/' ? path : CurrentDirectory() + "/" + path;

  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Empty parts from "//" or a trailing "/" vanish, and ".." above the root is dropped, so
    // "/x/../.." gives "/".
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
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    // readlink writes no terminator, and a length equal to the buffer may be cut short, so the
    // buffer doubles and it reads again.
    if (static_cast<size_t>(length) < buffer.size()) {
      std::string program = AbsolutePath(std::string(buffer.data(), static_cast<size_t>(length)));
      return program.substr(0, program.rfind('/') + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool CreateDirectories(const std::string& path) {
  for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    const std::string parent = path.substr(0, end);
    // EEXIST is let through, so a file holding a parent's name is caught only by the final check.
    if (!DirectoryExists(parent) && mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      return false;
    }
  }
  if (!path.empty()) mkdir(path.c_str(), 0777);
  return DirectoryExists(path);
}
