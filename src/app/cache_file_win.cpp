#include "app/cache_file.h"

// The command line refuses -cache in this build (kFingerprintCacheAvailable).
std::string OpenFingerprintCache(const std::string&, std::string&) { return {}; }

bool SaveFingerprintCache(const std::vector<const RememberedFiles*>&, std::string&) {
  return false;
}
