#pragma once

#include <string>

#include "core/file_key.h"
#include "mwdb/index.h"

/// A loaded index kept beside its database, so that later runs take it instead of unpacking and
/// parsing the database again. It is bound to one state of the database file (its key: file
/// system, inode, size, modification and status-change times) and to this build's index layout;
/// any change to either makes it unusable, and the next load replaces it.

/// Where the compiled index of the database at database_path is kept.
std::string DatabaseImagePath(const std::string& database_path);

/// Fills index, which must be empty, and creation_date from the compiled index at image_path made
/// for the database in the state database; false, the index left empty, when there is none or it
/// is a link, is one a process running as root must not rely on (see RootTrustProblem), was made
/// for another state of the database or by another layout, or is damaged in any byte.
bool LoadDatabaseImage(const std::string& image_path, const FileKey& database, TMwdbIndex& index,
                       std::string& creation_date);

/// Replaces the compiled index at image_path by one of index for the database in the state
/// database; false when it cannot be written, nothing then left behind.
bool SaveDatabaseImage(const std::string& image_path, const FileKey& database,
                       const TMwdbIndex& index, const std::string& creation_date);
