#pragma once

#include <string>
#include <vector>

#include "mwdb/fingerprint_cache.h"

/// Opens the fingerprint cache file at path (-cache) for the run and loads what it holds into
/// LastRunFingerprints; a missing file is an empty cache. As root the file must be reached
/// through root's own directories and links, as the quarantine is (missing directories are
/// created), and be root's with no access for group or others. Empty when start-up goes on,
/// otherwise the line that ends it; warning is set when the file was there but is not taken
/// (damaged, truncated, of another version or machine). Linux only.
std::string OpenFingerprintCache(const std::string& path, std::string& warning);

/// Writes the files of lists as the cache opened at start-up through a temporary file in
/// its directory, renamed over it, private to the running user; on failure the old cache is left
/// as it was and error says why. Not flushed to the disk: the cache is checked whole when it is
/// read and made again when it is not taken, so a crash can cost a rescan, never a verdict.
bool SaveFingerprintCache(const std::vector<const RememberedFiles*>& lists, std::string& error);
