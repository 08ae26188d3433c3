/*
 * One-call SHA-1 and hex output, built on the incremental hasher and text helpers.
 */
#include "core/sha1.h"

#include "core/text.h"

Sha1Digest Sha1Of(std::string_view bytes) {
  Sha1Hasher hasher;
  hasher.Update(bytes.data(), bytes.size());
  return hasher.Finish();
}

std::string Sha1Hex(const Sha1Digest& digest) { return HexEncode(digest); }
