/*
 * Builds the numbered names used when searching for a free file name, and copies an open file's
 * content into a newly created file. CopyFileData creates its target exclusively in the pinned
 * directory, reads the source in fixed chunks by offset and writes them, then commits so the data
 * reaches the disk.
 */
#include "mwdb/files.h"

#include <memory>
#include <string_view>

#include "core/new_file.h"

namespace {

constexpr size_t kCopyChunkBytes = 128 * 1024;

}  // namespace

std::string NumberedName(std::string_view name, unsigned number) {
  if (number == 0) return std::string(name);
  // A leading dot names a hidden file; it does not begin an extension.
  const size_t dot = name.rfind('.');
  // For example, "a.tar.gz" with 3 splits at the last dot and gives "a.tar_3.gz". For ".profile"
  // with 1 the dot is at 0, so the number goes at the end: ".profile_1".
  const size_t base_end = dot != std::string_view::npos && dot > 0 ? dot : name.size();
  std::string numbered(name.substr(0, base_end));
  numbered.append("_").append(std::to_string(number)).append(name.substr(base_end));
  return numbered;
}

CopyOutcome CopyFileData(const ReadOnlyFile& source, const PinnedDirectory& directory,
                         const std::string& name) {
  try {
    NewFile output;
    if (const CreateOutcome created = output.CreateIn(directory, name);
        created != CreateOutcome::Created) {
      return created == CreateOutcome::NameTaken ? CopyOutcome::TargetExists : CopyOutcome::Failed;
    }
    auto chunk = std::make_unique_for_overwrite<char[]>(kCopyChunkBytes);
    bool copied = true;
    // A short read ends the loop. A 307207-byte source is read as 131072, 131072 and 45063 bytes.
    // An exact multiple of the chunk size ends on a read of 0. A failed read returns a negative
    // count, which clears copied and also breaks.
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
