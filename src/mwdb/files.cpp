#include "mwdb/files.h"

#include <memory>
#include <string_view>

#include "core/new_file.h"
#include "core/paths.h"
#include "core/platform.h"

namespace {

constexpr size_t kCopyChunkBytes = 128 * 1024;

bool IsSeparator(char c) { return c == '/' || c == kPathSeparator; }

}  // namespace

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
    if (const CreateOutcome created = output.Create(target); created != CreateOutcome::Created) {
      return created == CreateOutcome::NameTaken ? CopyOutcome::TargetExists : CopyOutcome::Failed;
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
