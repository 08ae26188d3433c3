#include "core/replace_file.h"

#include "core/new_file.h"

namespace {

constexpr int kTemporaryNameAttempts = 100;

std::string SystemError(const std::string& what) { return what + ": " + LastSystemError(); }

// A fresh temporary name beside path, the file created under it; empty when none could be made.
std::string CreateTemporary(const std::string& path, NewFile& file, std::string& error) {
  std::string temporary;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = path + ".tmp-" + std::to_string(CurrentProcessId()) + "-" +
                std::to_string(attempt);
    const CreateOutcome outcome = file.Create(temporary);
    if (outcome == CreateOutcome::Created) return temporary;
    if (outcome == CreateOutcome::Failed) break;
  }
  error = SystemError("cannot create " + temporary);
  return {};
}

}  // namespace

bool WriteFileReplacing(const std::string& path, std::string_view bytes, std::string& error) {
  NewFile file;
  const std::string temporary = CreateTemporary(path, file, error);
  if (temporary.empty()) return false;

  std::string failure;
  if (!file.Write(bytes.data(), bytes.size())) {
    failure = SystemError("cannot write " + temporary);
  } else if (!file.Flush()) {
    failure = SystemError("cannot flush " + temporary);
  }
  if (!file.Close() && failure.empty()) failure = SystemError("cannot close " + temporary);
  if (failure.empty() && !RenameReplacing(temporary, path)) {
    failure = SystemError("cannot rename " + temporary + " to " + path);
  }
  if (failure.empty()) return true;
  RemoveFile(temporary);
  error = failure;
  return false;
}
