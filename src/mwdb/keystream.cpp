/*
 * Generates a keystream in 20-byte SHA-1 blocks, each the hash of the key, the separator and the
 * block number in decimal, and XORs it into data. The cursor keeps the current block and how much
 * of it is used, so successive Apply calls continue the same stream across pieces of any size.
 */
#include "mwdb/keystream.h"

#include <algorithm>
#include <charconv>

#include "mwdb/db_key.h"

// The input buffer keeps key and separator, followed by room for 20 digits, which is enough for
// any uint64_t in decimal. prefix_length_ marks where the digits go.
KeystreamCursor::KeystreamCursor(std::string_view key) : block_input_(key) {
  block_input_.push_back(DatabaseKeySeparator());
  prefix_length_ = block_input_.size();
  block_input_.resize(prefix_length_ + kMaxDigits);
}

void KeystreamCursor::Apply(char* data, size_t length) {
  while (length > 0) {
    // used_ starts at the block size, so the first call computes block 0.
    if (used_ == block_.size()) NextBlock();
    // The fast path runs only at a block boundary. A request of 45 bytes takes two whole blocks,
    // then 5 bytes of block 2, leaving used_ at 5 for the next call.
    if (used_ == 0 && length >= block_.size()) {
      // A whole block at a time: a loop of fixed length that the compiler vectorises.
      for (size_t i = 0; i < block_.size(); ++i) data[i] = static_cast<char>(data[i] ^ block_[i]);
      used_ = block_.size();
      data += block_.size();
      length -= block_.size();
      continue;
    }
    const size_t span = std::min(length, block_.size() - used_);
    for (size_t i = 0; i < span; ++i) data[i] = static_cast<char>(data[i] ^ block_[used_ + i]);
    data += span;
    length -= span;
    used_ += span;
  }
}

// The block number's digits are written in place behind the key and separator.
void KeystreamCursor::NextBlock() {
  char* const digits = block_input_.data() + prefix_length_;
  // The digits are unpadded, so block 10 hashes "10". The number is post-incremented, ready for
  // the next block.
  const char* const end = std::to_chars(digits, digits + kMaxDigits, block_number_++).ptr;
  // Only the digits actually written are hashed, not the whole reserved room.
  hasher_.Update(block_input_.data(), static_cast<size_t>(end - block_input_.data()));
  block_ = hasher_.Finish();
  used_ = 0;
}

std::string_view DatabaseKey() { return kConfiguredDbKey; }

char DatabaseKeySeparator() { return kConfiguredDbKeySeparator; }

// XOR over zero bytes leaves the keystream itself.
std::string Keystream(std::string_view key, size_t length) {
  std::string stream(length, '\0');
  KeystreamCursor(key).Apply(stream.data(), stream.size());
  return stream;
}

// XOR with the same stream twice restores the input, so this one function both scrambles and
// unscrambles.
std::string Descramble(std::string_view bytes, std::string_view key) {
  std::string result(bytes);
  KeystreamCursor(key).Apply(result.data(), result.size());
  return result;
}
