/*
 * Hashes bytes in one Sha1Hasher pass and renders a digest as lowercase hex.
 */
#include "mwdb/sha1.h"

Sha1Digest Sha1Of(std::string_view bytes) {
  Sha1Hasher hasher;
  hasher.Update(bytes.data(), bytes.size());
  return hasher.Finish();
}

std::string Sha1Hex(const Sha1Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // High nibble first: byte 0x3A gives "3a".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}
