#pragma once

#include <string>

#include "core/file_io.h"

/// path itself when nothing exists under it (any directory entry counts as taken, a dangling
/// symbolic link and a directory included); otherwise dir/base_n.ext for the first free n.
std::string UniqueFileName(const std::string& path);

enum class CopyOutcome { Copied, TargetExists, Failed };

/// Copies the content of the open source into target, which is created exclusively: an existing
/// entry under target (a link included) is never followed nor truncated, the result is
/// TargetExists. Copied only once the whole content has reached the disk; a copy that fails
/// midway leaves the partial target in place. Never throws, prints nothing.
CopyOutcome CopyFileData(const ReadOnlyFile& source, const std::string& target);
