#include "mwdb/files.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "mwdb/new_file.h"
#include "mwdb/platform.h"

namespace {

constexpr size_t kCopyChunkBytes = 128 * 1024;

bool IsSeparator(char c) { return c == '/' || c == kPathSeparator; }

bool EndsWithSeparator(std::string_view path) { return !path.empty() && IsSeparator(path.back()); }

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string_view Unquoted(std::string_view element) {
  if (element.size() >= 2 && element.front() == '"' && element.back() == '"') {
    return element.substr(1, element.size() - 2);
  }
  return element;
}

std::string FindAlongSearchPath(const std::string& name) {
  std::string search = EnvironmentValue("PATH");
  if (search.empty()) search = EnvironmentValue("Path");
  std::string_view rest = search;
  while (!rest.empty()) {
    const size_t end = rest.find(kPathListSeparator);
    const std::string_view directory = Unquoted(rest.substr(0, end));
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
  if (name.empty() || FileExists(name)) return name;
  const std::string beside_program = ProgramDirectory() + name;
  if (FileExists(beside_program)) return beside_program;
  const std::string found = FindAlongSearchPath(name);
  return found.empty() ? name : found;
}

std::string UniqueFileName(const std::string& path) {
  if (!EntryExists(path)) return path;

  size_t name_start = path.size();
  while (name_start > 0 && !IsSeparator(path[name_start - 1])) --name_start;
  const std::string_view name = std::string_view(path).substr(name_start);
  // A leading dot names a hidden file; it does not begin an extension.
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view base = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();

  const std::string stem = path.substr(0, name_start) + std::string(base) + "_";
  for (unsigned long long n = 1;; ++n) {
    std::string candidate = stem + std::to_string(n);
    candidate += extension;
    if (!EntryExists(candidate)) return candidate;
  }
}

CopyOutcome CopyFileData(const ReadOnlyFile& source, const std::string& target) {
  try {
    NewFile output;
    if (const CopyOutcome created = output.Create(target); created != CopyOutcome::Copied) {
      return created;
    }
    auto chunk = std::make_unique_for_overwrite<char[]>(kCopyChunkBytes);
    bool copied = true;
    for (int64_t offset = 0; copied;) {
      const int64_t count = source.ReadAt(offset, chunk.get(), kCopyChunkBytes);
      copied = count >= 0 && output.Write(chunk.get(), static_cast<size_t>(count));
      if (count < static_cast<int64_t>(kCopyChunkBytes)) break;
      offset += count;
    }
    // A move deletes its source after this; a full file system may report only here.
    copied = output.Commit() && copied;
    return copied ? CopyOutcome::Copied : CopyOutcome::Failed;
  } catch (...) {
    return CopyOutcome::Failed;
  }
}
