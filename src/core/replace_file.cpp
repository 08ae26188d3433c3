/*
 * Writes a file through a temporary file beside the target, which is closed and then renamed over
 * it. Open, Write and Commit or CommitUnflushed must run in that order. The destructor removes any
 * temporary left uncommitted, closing it first unless Finish already did.
 */
#include "core/replace_file.h"

#include <utility>

namespace {

constexpr int kTemporaryNameAttempts = 100;

std::string SystemError(const std::string& what) { return what + ": " + LastSystemError(); }

}  // namespace

ReplacingFile::~ReplacingFile() {
  if (temporary_.empty()) return;
  if (!closed_) file_.Close();
  RemoveFile(temporary_);
}

bool ReplacingFile::Open(const std::string& path, std::string& error) {
  path_ = path;
  std::string temporary;
  // Names carry the process id and the attempt number, e.g. path.tmp-4242-0, then path.tmp-4242-1.
  // Failed stops at once; any other outcome tries the next number.
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = path + ".tmp-" + std::to_string(CurrentProcessId()) + "-" +
                std::to_string(attempt);
    const CreateOutcome outcome = file_.Create(temporary);
    if (outcome == CreateOutcome::Created) {
      temporary_ = temporary;
      return true;
    }
    if (outcome == CreateOutcome::Failed) break;
  }
  error = SystemError("cannot create " + temporary);
  return false;
}

bool ReplacingFile::Write(std::string_view bytes, std::string& error) {
  if (file_.Write(bytes.data(), bytes.size())) return true;
  error = SystemError("cannot write " + temporary_);
  return false;
}

bool ReplacingFile::Commit(std::string& error) { return Finish(true, error); }

bool ReplacingFile::CommitUnflushed(std::string& error) { return Finish(false, error); }

bool ReplacingFile::Finish(bool flush, std::string& error) {
  std::string failure;
  if (flush && !file_.Flush()) failure = SystemError("cannot flush " + temporary_);
  // Set before Close so the destructor never closes the file a second time, even when Close fails.
  closed_ = true;
  if (!file_.Close() && failure.empty()) failure = SystemError("cannot close " + temporary_);
  if (failure.empty() && !RenameReplacing(temporary_, path_)) {
    failure = SystemError("cannot rename " + temporary_ + " to " + path_);
  }
  if (!failure.empty()) {
    error = failure;
    return false;
  }
  // An empty temporary_ tells the destructor there is nothing left to remove.
  temporary_.clear();
  return true;
}

bool WriteFileReplacing(const std::string& path, std::string_view bytes, std::string& error) {
  ReplacingFile file;
  return file.Open(path, error) && file.Write(bytes, error) && file.Commit(error);
}
