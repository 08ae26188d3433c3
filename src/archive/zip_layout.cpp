/*
 * Checks a zip against its central directory using positioned reads through a single 128 KiB
 * window. FindDirectory scans the tail backward for the last end record, follows a zip64 locator
 * if one sits just before it, and derives where the directory starts and the base that stated
 * offsets count from. ReadSpans turns each central record into a span holding the member's start,
 * its compressed size and its record's offset. CheckZipLayout sorts these spans and searches each
 * gap between them for an unlisted local header or an overlap. CheckZipListing instead matches
 * each span against the offsets found by walking the local headers.
 */
#include "archive/zip_layout.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kWindowBytes = 128 * 1024;
constexpr size_t kEndRecordBytes = 22;
constexpr size_t kEndSearchBytes = kEndRecordBytes + 0xFFFF;  // the record and its comment
constexpr size_t kCentralBytes = 46;
constexpr size_t kLocalBytes = 30;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kZip64EndSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;

uint16_t U16(const unsigned char* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t U32(const unsigned char* at) { return U16(at) | static_cast<uint32_t>(U16(at + 2)) << 16; }
uint64_t U64(const unsigned char* at) { return U32(at) | static_cast<uint64_t>(U32(at + 4)) << 32; }

// Positioned reads through one window, so that a directory of many small records costs a few
// reads.
class Window {
 public:
  explicit Window(const ArchiveInput& input)
      : input_(input), bytes_(std::make_unique_for_overwrite<unsigned char[]>(kWindowBytes)) {}

  // The length bytes at offset (at most a window), or null past the end or on a read error.
  const unsigned char* At(int64_t offset, size_t length) {
    // Written as offset > Size - length so that offset + length cannot overflow; a length above
    // the window could never be held in one buffer.
    if (offset < 0 || length > kWindowBytes || offset > input_.Size() - int64_t(length)) {
      return nullptr;
    }
    // A miss refills the whole window from offset, so records read forward are usually already
    // held; a short read near the end is accepted if it covers length.
    if (offset < start_ || offset + int64_t(length) > start_ + filled_) {
      const int64_t count = input_.ReadAt(offset, bytes_.get(), kWindowBytes);
      if (count < int64_t(length)) return nullptr;
      start_ = offset;
      filled_ = count;
    }
    return bytes_.get() + (offset - start_);
  }

 private:
  const ArchiveInput& input_;
  std::unique_ptr<unsigned char[]> bytes_;
  int64_t start_ = 0;
  int64_t filled_ = 0;
};

struct Directory {
  int64_t entries = 0;
  int64_t size = 0;
  int64_t offset = 0;  // where the directory starts in the file
  int64_t base = 0;    // what offsets in the zip count from (bytes put before it, if any)
};

// The end record is looked for in the bytes from kept_from on (what input holds).
bool FindDirectory(const ArchiveInput& input, int64_t kept_from, Window& window,
                   Directory& directory) {
  // Never searches before kept_from, because input cannot read those bytes; when fewer than 22
  // bytes are searched, the loop below never runs.
  const int64_t searched = std::min<int64_t>(input.Size() - kept_from, kEndSearchBytes);
  std::vector<unsigned char> tail(static_cast<size_t>(searched));
  if (input.ReadAt(input.Size() - searched, tail.data(), tail.size()) != searched) return false;
  // Scans backward, so the last signature wins: an end record inside the archive comment is taken
  // over the real one before it.
  for (int64_t at = searched - int64_t(kEndRecordBytes); at >= 0; --at) {
    const unsigned char* end = tail.data() + at;
    if (U32(end) != kEndSignature) continue;
    const int64_t end_offset = input.Size() - searched + at;
    directory.entries = U16(end + 10);
    directory.size = U32(end + 12);
    int64_t stated = U32(end + 16);
    const unsigned char* locator = window.At(end_offset - 20, 20);
    if (locator != nullptr && U32(locator) == kZip64LocatorSignature) {
      // Read before the window moves to the record it points at.
      const auto end64_offset = static_cast<int64_t>(std::min<uint64_t>(U64(locator + 8),
                                                                        INT64_MAX / 4));
      const unsigned char* end64 = window.At(end64_offset, 56);
      if (end64 == nullptr || U32(end64) != kZip64EndSignature) return false;
      directory.entries = static_cast<int64_t>(std::min<uint64_t>(U64(end64 + 32), INT64_MAX));
      directory.size = static_cast<int64_t>(std::min<uint64_t>(U64(end64 + 40), INT64_MAX / 4));
      stated = static_cast<int64_t>(std::min<uint64_t>(U64(end64 + 48), INT64_MAX / 4));
      // The directory is taken to end where the zip64 end record starts; the stated offset serves
      // only to find the base.
      directory.offset = end64_offset - directory.size;
    } else {
      directory.offset = end_offset - directory.size;
    }
    // Example: a 17-byte stub before a zip whose directory of 102 bytes ends at 214 and states
    // offset 95 gives offset 112 and base 17.
    directory.base = directory.offset - stated;
    // Returns on the first signature found from the back, so an inconsistent record is not
    // followed by a search of earlier ones.
    return directory.offset >= 0 && directory.base >= 0;
  }
  return false;
}

struct Span {
  int64_t start;
  int64_t compressed;
  int64_t record;  // where its central record is, for its name
};

// A zip64 extra field gives, in order, only the sizes and offset that the record marks as
// 0xFFFFFFFF.
void ReadZip64(const unsigned char* extra, size_t length, uint32_t size, Span& span) {
  // Walks the tag, length and value blocks; a length that runs past the end is cut to what
  // remains.
  for (size_t at = 0; at + 4 <= length;) {
    const uint16_t tag = U16(extra + at);
    const size_t field = U16(extra + at + 2);
    const unsigned char* value = extra + at + 4;
    const unsigned char* end = value + std::min(field, length - at - 4);
    if (tag == 1) {
      auto next = [&](int64_t& out) {
        if (value + 8 > end) return;
        out = static_cast<int64_t>(std::min<uint64_t>(U64(value), INT64_MAX / 4));
        value += 8;
      };
      // The uncompressed size is read only to step past it; next leaves a value unchanged when
      // fewer than 8 bytes remain.
      int64_t ignored = 0;
      if (size == 0xFFFFFFFF) next(ignored);
      if (span.compressed == 0xFFFFFFFF) next(span.compressed);
      if (span.start == 0xFFFFFFFF) next(span.start);
      return;
    }
    at += 4 + field;
  }
}

bool ReadSpans(Window& window, const Directory& directory, int64_t max_entries,
               std::vector<Span>& spans) {
  // Reads records until the stated size is used up or a signature is missing, so a directory cut
  // short is checked only as far as it goes.
  int64_t at = directory.offset;
  const int64_t end = directory.offset + directory.size;
  while (at + int64_t(kCentralBytes) <= end) {
    const unsigned char* record = window.At(at, kCentralBytes);
    if (record == nullptr || U32(record) != kCentralSignature) break;
    // Counts the records themselves, so an end record that understates the count still hits the
    // bound.
    if (int64_t(spans.size()) == max_entries) return false;
    const size_t name = U16(record + 28), extra = U16(record + 30), comment = U16(record + 32);
    Span span{U32(record + 42), U32(record + 20), at};
    if (const unsigned char* field = window.At(at + int64_t(kCentralBytes + name), extra)) {
      ReadZip64(field, extra, U32(record + 24), span);
    }
    // Adding base turns offsets counted from the zip's start into positions in the file, which is
    // what the window and walked use.
    span.start += directory.base;
    spans.push_back(span);
    at += int64_t(kCentralBytes + name + extra + comment);
  }
  return true;
}

// Whether bytes [from, to) hold a local header's signature.
bool HoldsLocalHeader(Window& window, int64_t from, int64_t to) {
  constexpr size_t kStep = kWindowBytes / 2;
  // Steps by half a window less 3, so a signature that straddles two chunks begins within the next
  // chunk.
  for (int64_t at = from; at + 4 <= to; at += kStep - 3) {
    const size_t length = static_cast<size_t>(std::min<int64_t>(to - at, kStep));
    const unsigned char* bytes = window.At(at, length);
    // A failed read ends the scan as though no header were there.
    if (bytes == nullptr) return false;
    for (size_t i = 0; i + 4 <= length; ++i) {
      if (U32(bytes + i) == kLocalSignature) return true;
    }
  }
  return false;
}

std::string Bytes(int64_t from, int64_t to) {
  return "bytes " + std::to_string(from) + " to " + std::to_string(to);
}

std::string NameOf(Window& window, const Span& span) {
  const unsigned char* record = window.At(span.record, kCentralBytes);
  if (record == nullptr) return {};
  const unsigned char* name = window.At(span.record + int64_t(kCentralBytes), U16(record + 28));
  return name == nullptr ? std::string() : std::string(name, name + U16(record + 28));
}

ZipLayoutFault TooMany(int64_t max_entries) {
  return {"lists more than " + std::to_string(max_entries) + " members", true};
}

// The directory's spans, or a fault when it lists more than the bound.
ZipLayoutFault ListedSpans(Window& window, const Directory& directory, int64_t max_entries,
                           std::vector<Span>& spans) {
  // Checked before reserve, so a huge stated count allocates nothing.
  if (directory.entries > max_entries) return TooMany(max_entries);
  spans.reserve(static_cast<size_t>(directory.entries));
  if (!ReadSpans(window, directory, max_entries, spans)) return TooMany(max_entries);
  return {};
}

}  // namespace

ZipLayoutFault CheckZipLayout(const ArchiveInput& input, int64_t max_entries) {
  Window window(input);
  Directory directory;
  if (!FindDirectory(input, 0, window, directory)) return {};
  std::vector<Span> spans;
  if (ZipLayoutFault fault = ListedSpans(window, directory, max_entries, spans);
      !fault.reason.empty()) {
    return fault;
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  int64_t covered = 0;
  for (const Span& span : spans) {
    // With the spans sorted, covered is where the previous member's data ends; two records for one
    // header share a start and so overlap.
    if (span.start < covered) return {"members overlap at byte " + std::to_string(span.start)};
    // The first gap runs from byte 0, so it also covers any bytes before the first listed member.
    if (HoldsLocalHeader(window, covered, span.start)) {
      return {Bytes(covered, span.start) + " hold a member the central directory does not list"};
    }
    const unsigned char* local = window.At(span.start, kLocalBytes);
    if (local == nullptr || U32(local) != kLocalSignature) return {};  // the library tells
    // Header of 30 bytes, then the local name and extra lengths, then the listed compressed size:
    // for a.txt with 12 bytes of data, 0 + 30 + 5 + 0 + 12 = 47.
    covered = span.start + int64_t(kLocalBytes) + U16(local + 26) + U16(local + 28) +
              span.compressed;
  }
  // The last gap runs up to the directory, which catches a local header after the last listed
  // member.
  if (HoldsLocalHeader(window, covered, directory.offset)) {
    return {Bytes(covered, directory.offset) +
            " hold a member the central directory does not list"};
  }
  return {};
}

ZipLayoutFault CheckZipListing(const ArchiveInput& input, int64_t kept_from,
                               std::span<const int64_t> walked, int64_t max_entries) {
  Window window(input);
  Directory directory;
  const bool found = FindDirectory(input, kept_from, window, directory);
  // With only a tail kept, a directory that is missing or starts before kept_from cannot be
  // checked whole; when the zip is read whole and has no end record, that case is left to the
  // library.
  if (kept_from > 0 && (!found || directory.offset < kept_from)) {
    return {"its central directory does not lie within " + Bytes(kept_from, input.Size())};
  }
  if (!found) return {};
  std::vector<Span> spans;
  if (ZipLayoutFault fault = ListedSpans(window, directory, max_entries, spans);
      !fault.reason.empty()) {
    return fault;
  }
  for (const Span& span : spans) {
    // binary_search needs walked sorted in ascending order; a start missing from it is a member
    // that the reading of local headers passed over, for example one inside another member's data.
    if (!std::binary_search(walked.begin(), walked.end(), span.start)) {
      return {"member " + NameOf(window, span) + " listed at byte " + std::to_string(span.start) +
              " lies where reading the members found none"};
    }
  }
  return {};
}
