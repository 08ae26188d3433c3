#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using Sha1Digest = std::array<uint8_t, 20>;

/// Incremental SHA-1 over the platform's crypto library; one instance per thread.
class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  Sha1Hasher(const Sha1Hasher&) = delete;
  Sha1Hasher& operator=(const Sha1Hasher&) = delete;

  void Update(const void* data, size_t length);
  /// Returns the digest; the hasher is then reset for a new message.
  Sha1Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// SHA-1 of a byte string in one call.
Sha1Digest Sha1Of(std::string_view bytes);

/// The digest as 40 lower-case hexadecimal digits.
std::string Sha1Hex(const Sha1Digest& digest);
