/*
 * Finds a data file by trying the name as given, then the program's directory, then each PATH
 * directory in order. It returns the first candidate that FileExists accepts.
 */
#include "core/paths.h"

#include <string_view>

#include "core/platform.h"
#include "core/process.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == kPathSeparator; }

bool EndsWithSeparator(std::string_view path) { return !path.empty() && IsSeparator(path.back()); }

std::string_view Unquoted(std::string_view element) {
  if (element.size() >= 2 && element.front() == '"' && element.back() == '"') {
    return element.substr(1, element.size() - 2);
  }
  return element;
}

std::string FindAlongSearchPath(const std::string& name) {
  std::string search = EnvironmentValue("PATH");
  // Falls back to "Path" when PATH is unset or empty.
  if (search.empty()) search = EnvironmentValue("Path");
  std::string_view rest = search;
  while (!rest.empty()) {
    const size_t end = rest.find(kPathListSeparator);
    const std::string_view directory = Unquoted(rest.substr(0, end));
    // An npos end marks the last element, and substr(0, npos) keeps the rest. With ':' as
    // separator, "/a::/b" yields /a, then an empty element that is skipped, then /b.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (directory.empty()) continue;
    std::string candidate(directory);
    if (!EndsWithSeparator(candidate)) candidate.push_back(kPathSeparator);
    candidate += name;
    if (FileExists(candidate)) return candidate;
  }
  return {};
}

}  // namespace

std::string FindDataFile(const std::string& name) {
  // An empty name comes back at once, without any search.
  if (name.empty() || FileExists(name)) return name;
  const std::string beside_program = ProgramDirectory() + name;
  if (FileExists(beside_program)) return beside_program;
  const std::string found = FindAlongSearchPath(name);
  return found.empty() ? name : found;
}
