#pragma once

#include <zlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

enum class InflateState { NeedMore, End, Failed };

/// One zlib stream inflated piece by piece into buffers the caller hands in.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// The next compressed bytes; at most what zlib counts in one call.
  void SetInput(std::string_view input);
  bool InputUsed() const { return stream_.avail_in == 0; }

  /// Inflates into out until it is full, the input is used up or the stream ends; adds the
  /// count of bytes written to produced.
  InflateState Inflate(char* out, size_t capacity, size_t& produced);

 private:
  z_stream stream_{};
};

/// The content of the one zlib stream at the start of compressed (bytes after it are ignored);
/// none on a bad header, corrupt data, a checksum mismatch or input that ends early.
std::optional<std::string> Inflate(std::string_view compressed);

/// One zlib stream holding text (what the database tool writes).
std::string Deflate(std::string_view text);
