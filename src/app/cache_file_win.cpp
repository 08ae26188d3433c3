#include "app/cache_file.h"

// The command line refuses -cache in this build (kFingerprintCacheAvailable).
std::string OpenFingerprintCache(const std::string&, std::string&) { return {}; }

bool SaveFingerprintCache(std::vector<CachedFingerprint>&, std::string&) { return false; }
