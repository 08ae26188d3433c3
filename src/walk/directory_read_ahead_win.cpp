#include "walk/directory_read_ahead.h"

// The Windows listing hands out no batch of entries to hint from, so nothing is ever asked.
bool ReadListingAhead(const std::string&, uint64_t, const std::optional<FileIdentity>&,
                      const std::atomic<bool>&, std::span<char>) {
  return false;
}
