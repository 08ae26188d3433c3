#pragma once

// How a member's name is taken from the archive library, whose conversions of names differ
// between the systems.

#include <string>

struct archive_entry;

/// The member's name as the program holds names: the archive's own bytes where the library
/// keeps them, else the library's conversion of the name to the program's form; "?" when it
/// has none.
std::string MemberName(archive_entry* entry);
