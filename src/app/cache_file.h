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

/// Writes files (put in key order) as the cache opened at start-up through a temporary file in
/// its directory, flushed and renamed over it, private to the running user; on failure the old
/// cache is left as it was and error says why.
bool SaveFingerprintCache(std::vector<CachedFingerprint>& files, std::string& error);
