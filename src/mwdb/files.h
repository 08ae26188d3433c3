#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/file_io.h"
#include "core/pinned_directory.h"

/// The last number of the numbered names tried for one file, after the name itself: the search
/// for a free name ends there instead of running on.
inline constexpr unsigned kLastNameNumber = 9999;

/// The most bytes a number adds to a name ("_9999").
inline constexpr size_t kNameNumberBytes = 5;

/// name itself for number 0; otherwise base_number.ext, where ext is the part of name from its
/// last "." (a "." that begins the name begins no extension) and base the rest.
std::string NumberedName(std::string_view name, unsigned number);

enum class CopyOutcome { Copied, TargetExists, Failed };

/// Copies the content of the open source into a new file under name in directory, readable and
/// writable by the running user only. It is created exclusively: an existing entry under name (a
/// link included) is never followed nor truncated, the result is TargetExists. Copied only once
/// the whole content has reached the disk; a copy that fails midway leaves the partial file in
/// place. Never throws, prints nothing.
CopyOutcome CopyFileData(const ReadOnlyFile& source, const PinnedDirectory& directory,
                         const std::string& name);
