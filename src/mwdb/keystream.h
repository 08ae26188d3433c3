#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sha1.h"

/// The keystream key and block separator fixed when the program was built.
std::string_view DatabaseKey();
char DatabaseKeySeparator();

/// Walks the keystream of one key from its start, so that a file can be unscrambled in pieces.
class KeystreamCursor {
 public:
  explicit KeystreamCursor(std::string_view key);

  /// data exclusive-or the next length bytes of keystream.
  void Apply(char* data, size_t length);

 private:
  static constexpr size_t kMaxDigits = 20;

  void NextBlock();

  Sha1Hasher hasher_;
  std::string block_input_;
  size_t prefix_length_ = 0;
  uint64_t block_number_ = 0;
  Sha1Digest block_{};
  size_t used_ = block_.size();
};

/// length bytes of keystream: SHA-1(key + separator + k) for k = 0, 1, ... laid end to end.
std::string Keystream(std::string_view key, size_t length);

/// bytes exclusive-or the keystream of key; scrambles and unscrambles alike.
std::string Descramble(std::string_view bytes, std::string_view key);
