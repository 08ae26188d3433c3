#pragma once

// What a zip's central directory leaves out: a zip is read through its directory, and an
// extractor that reads the local headers one after another writes whatever they hold.

#include <cstdint>
#include <span>
#include <string>

#include "archive/archive_members.h"

/// The first fault of a zip's layout, or empty when there is none (or no directory to check,
/// which the archive library then tells). too_many: the directory lists more than the bound.
struct ZipLayoutFault {
  std::string reason;
  bool too_many = false;
};

/// Checks that every local header of the zip input holds is a member its central directory
/// lists and that no two listed members overlap; reads the directory and each member's local
/// header, nothing of the members' data.
ZipLayoutFault CheckZipLayout(const ArchiveInput& input, int64_t max_entries);

/// Checks that every member the central directory of a zip read through its local headers
/// lists starts at one of walked (sorted offsets from the zip's start where that reading found
/// a local header). input may hold only the zip's last bytes, from kept_from on: a directory
/// that begins before them, or none found in them, is a fault.
ZipLayoutFault CheckZipListing(const ArchiveInput& input, int64_t kept_from,
                               std::span<const int64_t> walked, int64_t max_entries);
