#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "archive/archive_members.h"
#include "archive/member_name.h"
#include "archive/xz_source.h"
#include "archive/zip_layout.h"
#include "archive/zip_tail.h"
#include "core/display.h"
#include "core/sha1.h"

namespace {

// Each open archive has one block of this size for the data it hands on.
constexpr size_t kBlockBytes = 64 * 1024;
// The first read after a seek: a zip's reader seeks to every member's header, and a whole
// block there would read a large archive many times over.
constexpr size_t kFirstReadBytes = 4 * 1024;
// What a zip's reader is handed at once: a member's local header and the start of its data,
// enough to unpack the head of most members and little more.
constexpr size_t kZipSliceBytes = 512;
// Every format the walk takes shows itself within these (a tar header's magic at 257).
constexpr size_t kHeadBytes = 512;
constexpr size_t kTarMagicOffset = 257;
constexpr size_t kTarBlockBytes = 512;
// How much of an unpacked stream that holds no readable tar is searched for a tar header.
constexpr size_t kDamagedHeadBytes = 64 * 1024;
// What an xz decoder needs beside its dictionary.
constexpr int64_t kXzOverheadBytes = int64_t{1} << 20;

std::atomic<int64_t> archives_total;
std::atomic<int64_t> members_total;
std::atomic<int64_t> members_read_total;
std::atomic<int64_t> bytes_read_total;

enum class Format { None, Zip, Gzip, Bzip2, Xz, Tar };
enum class Answer { No, Yes, Unknown };

bool StartsWith(const unsigned char* head, size_t length, std::string_view magic) {
  return length >= magic.size() && std::memcmp(head, magic.data(), magic.size()) == 0;
}

bool IsTarHeader(const unsigned char* head, size_t length) {
  return length >= kTarMagicOffset + 5 && std::memcmp(head + kTarMagicOffset, "ustar", 5) == 0;
}

Format FormatOfHead(const unsigned char* head, size_t length) {
  // A split zip's first volume starts with a marker, then the first local header.
  if (StartsWith(head, length, "PK\x03\x04") ||
      StartsWith(head, length, "PK\x07\x08PK\x03\x04")) {
    return Format::Zip;
  }
  if (StartsWith(head, length, "\x1F\x8B\x08")) return Format::Gzip;
  if (StartsWith(head, length, "BZh")) return Format::Bzip2;
  if (StartsWith(head, length, std::string_view("\xFD" "7zXZ\0", 6))) return Format::Xz;
  if (IsTarHeader(head, length)) return Format::Tar;
  return Format::None;
}

// Most gzip files (manual pages, change logs) hold one document, not a tar: inflating what the
// head holds tells nearly all of them apart without opening the library.
Answer GzipHoldsTar(const unsigned char* head, size_t length) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return Answer::Unknown;
  unsigned char out[kTarMagicOffset + 5];
  stream.next_in = const_cast<unsigned char*>(head);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = out;
  stream.avail_out = sizeof out;
  const int result = inflate(&stream, Z_SYNC_FLUSH);
  const size_t produced = sizeof out - stream.avail_out;
  inflateEnd(&stream);
  if (produced == sizeof out) return IsTarHeader(out, produced) ? Answer::Yes : Answer::No;
  // Ended short of a tar header, or no gzip at all: nothing to walk.
  if (result == Z_STREAM_END || result == Z_DATA_ERROR) return Answer::No;
  return Answer::Unknown;
}

// Whether a head is an archive to open: Yes when it surely claims to be one (so that a failure
// is an error), Unknown for a compressed stream that may hold no tar (a failure to find one is
// then no error).
Answer HeadIsArchive(const unsigned char* head, size_t length) {
  switch (FormatOfHead(head, length)) {
    case Format::None:
      return Answer::No;
    case Format::Zip:
    case Format::Tar:
      return Answer::Yes;
    case Format::Gzip:
      return GzipHoldsTar(head, length);
    case Format::Bzip2:
    case Format::Xz:
      break;
  }
  return Answer::Unknown;
}

// Whether a member's head is worth looking at for a nested archive when the member is not read
// anyway: inflating the head of every member would cost as much as unpacking everything.
bool NameLooksLikeArchive(std::string_view name) {
  static constexpr std::string_view kEndings[] = {
      ".zip", ".jar", ".war", ".ear", ".apk", ".whl", ".egg", ".nupkg", ".docx", ".xlsx",
      ".pptx", ".odt", ".ods", ".odp", ".epub", ".tar", ".tgz", ".gz", ".tbz", ".tbz2", ".bz2",
      ".txz", ".xz"};
  for (const std::string_view ending : kEndings) {
    if (name.size() < ending.size()) continue;
    const std::string_view tail = name.substr(name.size() - ending.size());
    if (std::equal(tail.begin(), tail.end(), ending.begin(), ending.end(),
                   [](char a, char b) { return (a | 0x20) == b || a == b; })) {
      return true;
    }
  }
  return false;
}

// xz is unpacked by XzSource, in front of the library, so that the walk bounds its memory.
struct ArchiveReader {
  explicit ArchiveReader(bool raw = false) : handle(archive_read_new()) {
    if (raw) {
      archive_read_support_format_raw(handle);
    } else {
      archive_read_support_format_zip(handle);
      archive_read_support_format_tar(handle);
    }
    archive_read_support_filter_gzip(handle);
    archive_read_support_filter_bzip2(handle);
  }
  ~ArchiveReader() { archive_read_free(handle); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  archive* handle;
};

// The library ends some of its texts with a line end.
std::string ErrorText(archive* handle) {
  const char* text = archive_error_string(handle);
  std::string reason = text != nullptr ? text : "unreadable";
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

std::string MiB(int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The fingerprint and digest of a member, taken as its data passes: the head, a ring of the
// last bytes, and the running SHA-1, never the whole. Most members are read only to learn
// their size, which no signature has: the first bytes wait in a buffer and are digested only
// when more follow or the digest is asked for.
class MemberDigest {
 public:
  void Add(const unsigned char* data, size_t length) {
    if (!flushed_ && static_cast<size_t>(total_) + length <= kPendingBytes) {
      if (!pending_) pending_ = std::make_unique_for_overwrite<unsigned char[]>(kPendingBytes);
      std::memcpy(pending_.get() + total_, data, length);
    } else {
      Flush();
      hasher_.Update(data, length);
    }
    if (head_length_ < kEdge) {
      const size_t taken = std::min(length, kEdge - head_length_);
      std::memcpy(head_ + head_length_, data, taken);
      head_length_ += taken;
    }
    if (length >= kEdge) {
      std::memcpy(ring_, data + length - kEdge, kEdge);
      next_ = 0;
    } else {
      const size_t first = std::min(length, kEdge - next_);
      std::memcpy(ring_ + next_, data, first);
      std::memcpy(ring_, data + first, length - first);
      next_ = (next_ + length) % kEdge;
    }
    total_ += static_cast<int64_t>(length);
  }

  FileFingerprint Fingerprint() const {
    unsigned char tail[kEdge];
    std::memcpy(tail, ring_ + next_, kEdge - next_);
    std::memcpy(tail + kEdge - next_, ring_, next_);
    const int64_t tail_read = total_ > static_cast<int64_t>(kEdge) ? kFingerprintEdgeBytes : 0;
    return FingerprintFromEdges(total_, head_, static_cast<int64_t>(head_length_), tail, tail_read);
  }

  std::string Sha1() {
    Flush();
    flushed_ = false;
    return Sha1Hex(hasher_.Finish());
  }

  void Reset() {
    if (flushed_) hasher_.Finish();
    flushed_ = false;
    head_length_ = 0;
    next_ = 0;
    total_ = 0;
  }

 private:
  static constexpr size_t kEdge = kFingerprintEdgeBytes;
  static constexpr size_t kPendingBytes = 64 * 1024;

  void Flush() {
    if (flushed_) return;
    if (total_ > 0) hasher_.Update(pending_.get(), static_cast<size_t>(total_));
    flushed_ = true;
  }

  Sha1Hasher hasher_;
  std::unique_ptr<unsigned char[]> pending_;
  bool flushed_ = false;
  unsigned char head_[kEdge];
  unsigned char ring_[kEdge];
  size_t head_length_ = 0;
  size_t next_ = 0;
  int64_t total_ = 0;
};

// A member's data as the library hands it out in blocks, holes (of a sparse member) as zeros.
// The library's complaint about the data as a whole (its size, its checksum) comes with the
// last block: the block is given first, and the complaint at the next read.
class MemberData {
 public:
  // Up to length bytes into block: the count, 0 at the end, or -1 when the library failed.
  la_ssize_t Read(archive* handle, unsigned char* block, size_t length) {
    while (left_ == 0 && hole_ == 0) {
      if (status_ != ARCHIVE_OK) return status_ == ARCHIVE_EOF ? 0 : -1;
      const void* chunk = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      status_ = archive_read_data_block(handle, &chunk, &size, &offset);
      if (status_ == ARCHIVE_RETRY) status_ = ARCHIVE_WARN;
      if (status_ < ARCHIVE_WARN || (status_ != ARCHIVE_OK && size == 0)) {
        return status_ == ARCHIVE_EOF ? 0 : -1;
      }
      if (offset > position_) hole_ = offset - position_;
      next_ = static_cast<const unsigned char*>(chunk);
      left_ = size;
    }
    size_t count;
    if (hole_ > 0) {
      count = static_cast<size_t>(std::min<int64_t>(hole_, static_cast<int64_t>(length)));
      std::memset(block, 0, count);
      hole_ -= static_cast<int64_t>(count);
    } else {
      count = std::min(left_, length);
      std::memcpy(block, next_, count);
      next_ += count;
      left_ -= count;
    }
    position_ += static_cast<int64_t>(count);
    return static_cast<la_ssize_t>(count);
  }

 private:
  const unsigned char* next_ = nullptr;
  size_t left_ = 0;
  int64_t hole_ = 0;
  int64_t position_ = 0;
  int status_ = ARCHIVE_OK;
};

// What ends the walk of one archive early.
enum class Next { Go, LevelEnds, WalkEnds };

// Turns among the outermost archives walked at once (kArchiveWalksAtOnce).
class WalkTurns {
 public:
  void Take() {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [this] { return walking_ < kArchiveWalksAtOnce; });
    ++walking_;
  }
  void Give() {
    {
      std::lock_guard lock(mutex_);
      --walking_;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  int walking_ = 0;
};

WalkTurns walk_turns;

struct WalkTurn {
  WalkTurn() { walk_turns.Take(); }
  ~WalkTurn() { walk_turns.Give(); }
  WalkTurn(const WalkTurn&) = delete;
  WalkTurn& operator=(const WalkTurn&) = delete;
};

// The raw bytes of the outermost archive, never past the size it had when it was opened. Its
// block is the library's until the next read: member data goes elsewhere. A zip's reader
// inflates all of a member's data that it is handed at once, so for a zip what one read takes
// from the file is handed on in slices of kZipSliceBytes: a member whose head shows that it
// cannot match is then not unpacked whole by the read that brings its head.
struct FileSource {
  const ArchiveInput& input;
  int64_t position = 0;  // where the next read from the input starts
  std::unique_ptr<unsigned char[]> block = std::make_unique_for_overwrite<unsigned char[]>(
      kBlockBytes);
  size_t filled = 0;  // bytes of the block read from the input
  size_t given = 0;   // of those, handed on
  size_t slice = kBlockBytes;          // the most handed on at once
  size_t next_read = kFirstReadBytes;  // doubles up to a block as reads follow each other

  int64_t Read(const void** buffer) {
    if (given == filled) {
      const auto length = static_cast<size_t>(
          std::clamp<int64_t>(input.Size() - position, 0, static_cast<int64_t>(next_read)));
      const int64_t count = length == 0 ? 0 : input.ReadAt(position, block.get(), length);
      next_read = std::min(next_read * 2, kBlockBytes);
      *buffer = block.get();
      if (count <= 0) return count;
      position += count;
      filled = static_cast<size_t>(count);
      given = 0;
    }
    const size_t length = std::min(filled - given, slice);
    *buffer = block.get() + given;
    given += length;
    return static_cast<int64_t>(length);
  }

  // Where the library stands: past the bytes handed on.
  int64_t Handed() const { return position - static_cast<int64_t>(filled - given); }

  // Moves to a byte of the input. A zip's reader seeks to every member's header, most often a
  // little way past the last one: within what the block holds already, that is not read again,
  // and a little way past it the reads go on growing as if they had read the gap.
  void MoveTo(int64_t offset) {
    const int64_t block_start = position - static_cast<int64_t>(filled);
    if (offset >= block_start && offset < position) {
      given = static_cast<size_t>(offset - block_start);
      return;
    }
    const bool just_past =
        offset >= position && offset - position < static_cast<int64_t>(next_read);
    position = offset;
    filled = given = 0;
    if (!just_past) next_read = kFirstReadBytes;
  }

  static int64_t Upstream(void* context, const void** buffer) {
    return static_cast<FileSource*>(context)->Read(buffer);
  }
  static la_ssize_t LibraryRead(archive* handle, void* context, const void** buffer) {
    const int64_t count = static_cast<FileSource*>(context)->Read(buffer);
    if (count < 0) archive_set_error(handle, EIO, "read error");
    return count < 0 ? ARCHIVE_FATAL : static_cast<la_ssize_t>(count);
  }
  static la_int64_t Skip(archive*, void* context, la_int64_t request) {
    auto& source = *static_cast<FileSource*>(context);
    const int64_t from = source.Handed();
    const la_int64_t skipped = std::clamp<la_int64_t>(source.input.Size() - from, 0, request);
    source.MoveTo(from + skipped);
    return skipped;
  }
  static la_int64_t Seek(archive*, void* context, la_int64_t offset, int whence) {
    auto& source = *static_cast<FileSource*>(context);
    const int64_t size = source.input.Size();
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source.Handed() : size;
    if (offset < -base || offset > size - base) return ARCHIVE_FATAL;
    source.MoveTo(base + offset);
    return source.position;
  }
};

la_ssize_t XzLibraryRead(archive* handle, void* context, const void** buffer) {
  auto& xz = *static_cast<XzSource*>(context);
  const int64_t count = xz.Read(buffer);
  if (count < 0) archive_set_error(handle, EIO, "%s", xz.Error().c_str());
  return count < 0 ? ARCHIVE_FATAL : static_cast<la_ssize_t>(count);
}

bool IsXz(const unsigned char* head, size_t length) {
  return FormatOfHead(head, length) == Format::Xz;
}

// Whether the unpacked start of a stream that the library could not read as an archive holds a
// tar header at a block boundary: a tar whose first header is damaged, which tar itself reads.
bool UnpackedHoldsTarHeader(archive* handle) {
  std::vector<unsigned char> head;
  archive_entry* entry = nullptr;
  if (archive_read_next_header(handle, &entry) < ARCHIVE_WARN) return false;
  while (head.size() < kDamagedHeadBytes) {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    if (archive_read_data_block(handle, &block, &length, &offset) != ARCHIVE_OK) break;
    const auto* bytes = static_cast<const unsigned char*>(block);
    head.insert(head.end(), bytes, bytes + std::min(length, kDamagedHeadBytes - head.size()));
  }
  for (size_t at = 0; at + kTarBlockBytes <= head.size(); at += kTarBlockBytes) {
    if (IsTarHeader(head.data() + at, kTarBlockBytes)) return true;
  }
  return false;
}

// The walk of one outermost archive and the archives nested in it. Level 0 is the outermost;
// a member of level d is named by names_[0..d].
class Walk {
 public:
  Walk(ArchiveVisitor& visitor, const ArchiveLimits& limits)
      : visitor_(visitor),
        limits_(limits),
        largest_(visitor.LargestSize()),
        levels_(static_cast<size_t>(limits.nesting) + 1) {}

  ~Walk() {
    archives_total += archives_;
    members_total += members_;
    members_read_total += members_read_;
    bytes_read_total += work_;
  }

  void Outermost(const ArchiveInput& input, const unsigned char* head, size_t length,
                 bool surely_archive) {
    outermost_ = &input;
    FileSource source{input};
    ArchiveReader reader;
    if (IsXz(head, length)) {
      std::unique_ptr<XzSource> xz = NewXz(FileSource::Upstream, &source);
      Open(reader.handle,
           archive_read_open(reader.handle, xz.get(), nullptr, XzLibraryRead, nullptr), 0,
           surely_archive, xz.get());
      xz_open_.pop_back();
      return;
    }
    if (FormatOfHead(head, length) == Format::Zip) source.slice = kZipSliceBytes;
    archive_read_set_read_callback(reader.handle, FileSource::LibraryRead);
    archive_read_set_skip_callback(reader.handle, FileSource::Skip);
    archive_read_set_seek_callback(reader.handle, FileSource::Seek);
    archive_read_set_callback_data(reader.handle, &source);
    Open(reader.handle, archive_read_open1(reader.handle), 0, surely_archive, nullptr);
  }

  // A zip's layout, checked before the library reads its directory; false when the walk ends.
  bool ZipLayoutAllows(const ArchiveInput& input) {
    const ZipLayoutFault fault = CheckZipLayout(input, limits_.entries);
    if (!fault.reason.empty()) visitor_.Failed({}, fault.reason);
    return !fault.too_many;
  }

 private:
  struct Level {
    MemberData data;
    unsigned char* Block() {
      if (!block) block = std::make_unique_for_overwrite<unsigned char[]>(kBlockBytes);
      return block.get();
    }
    std::unique_ptr<unsigned char[]> block;
    MemberDigest digest;
    int64_t declared = -1;  // the member's size by the archive's header, -1 unknown
    int64_t taken = 0;      // bytes of the member handed out so far
    int64_t cap = 0;        // past this many bytes the member cannot match and is not digested
    bool judged = false;    // the member is digested as it passes
    bool skips_by_reading = false;  // the stream must be unpacked to skip (compressed)
    const XzSource* xz = nullptr;   // the xz decoder in front of the library, if any
    ZipTail* tail = nullptr;        // a nested zip's last bytes, if it is one
    int64_t position = 0;   // unpacked bytes of the archive the walk has counted
  };

  // A nested archive's bytes: the head already taken from its parent's member, then the rest.
  struct NestedSource {
    Walk* walk;
    archive* parent;
    int depth;  // the parent's
    size_t head_length;
    bool head_given;
    ZipTail* tail;  // where a nested zip's bytes are kept as they pass

    int64_t Read(const void** buffer) {
      unsigned char* block = walk->levels_[static_cast<size_t>(depth)].Block();
      *buffer = block;
      int64_t count = static_cast<int64_t>(head_length);
      if (head_given) {
        count = walk->TakeData(parent, depth, block, kBlockBytes);
      }
      head_given = true;
      if (tail != nullptr && count > 0) tail->Add(block, static_cast<size_t>(count));
      return count;
    }
    static int64_t Upstream(void* context, const void** buffer) {
      return static_cast<NestedSource*>(context)->Read(buffer);
    }
    static la_ssize_t LibraryRead(archive* handle, void* context, const void** buffer) {
      const int64_t count = static_cast<NestedSource*>(context)->Read(buffer);
      if (count < 0) archive_set_error(handle, EIO, "its archive failed");
      return static_cast<la_ssize_t>(count);
    }
  };

  // The walk's xz streams share its memory bound: one opened within another gets what the
  // outer ones do not hold, and they keep what they hold.
  std::unique_ptr<XzSource> NewXz(XzSource::Upstream upstream, void* context) {
    int64_t left = limits_.xz_memory + kXzOverheadBytes;
    for (XzSource* open : xz_open_) {
      const auto used = static_cast<int64_t>(open->MemoryUsed());
      open->SetMemoryLimit(static_cast<uint64_t>(used));
      left -= used;
    }
    auto xz = std::make_unique<XzSource>(
        upstream, context, static_cast<uint64_t>(std::max<int64_t>(left, 1)),
        "xz data needs more than " + MiB(limits_.xz_memory) + " of memory to unpack");
    xz_open_.push_back(xz.get());
    return xz;
  }

  // Reads member data of level depth into block, digesting it while the member may match and
  // holding it to the bounds; -1 with interrupt_ set when that fails.
  la_ssize_t TakeData(archive* handle, int depth, unsigned char* block, size_t length) {
    Level& level = levels_[static_cast<size_t>(depth)];
    const la_ssize_t count = level.data.Read(handle, block, length);
    // A failure that a nested source met first is that level's to tell.
    if (count < 0) return interrupt_ != Next::Go ? -1 : Interrupt(depth, DataError(handle, depth));
    const auto size = static_cast<int64_t>(count);
    level.taken += size;
    if (!Work(size)) {
      interrupt_ = Next::WalkEnds;
      return -1;
    }
    if (level.judged && level.taken > level.cap) level.judged = false;
    if (level.judged) {
      if (level.taken > limits_.member_bytes) {
        return Interrupt(depth, "member " + Name(depth) + " is larger than " +
                                    MiB(limits_.member_bytes));
      }
      level.digest.Add(block, static_cast<size_t>(count));
    }
    return count;
  }

  std::string DataError(archive* handle, int depth) {
    return "member " + Name(depth) + ": " + ErrorText(handle);
  }

  const std::string& Name(int depth) const { return names_[static_cast<size_t>(depth)]; }

  // Counts bytes the walk took; false (the outermost archive failed) past the bound.
  bool Work(int64_t bytes) {
    work_ += bytes;
    if (work_ <= limits_.archive_bytes) return true;
    visitor_.Failed({}, "unpacks to more than " + MiB(limits_.archive_bytes));
    return false;
  }

  // Counts an entry and the header bytes the library read for it since the last count.
  Next Listed(archive* handle, int depth) {
    Level& level = levels_[static_cast<size_t>(depth)];
    const int64_t position = archive_filter_bytes(handle, 0);
    const int64_t header = position - level.position;
    level.position = position;
    if (++entries_ > limits_.entries) {
      visitor_.Failed({}, "lists more than " + std::to_string(limits_.entries) + " entries");
      return Next::WalkEnds;
    }
    return header > 0 && !Work(header) ? Next::WalkEnds : Next::Go;
  }

  // Level depth cannot go on; every level inside it unwinds to it.
  la_ssize_t Interrupt(int depth, std::string reason) {
    interrupt_ = Next::LevelEnds;
    interrupt_depth_ = depth;
    interrupt_reason_ = std::move(reason);
    return -1;
  }

  // After data of level depth could not be had, or a nested archive ended: what the walk does.
  Next Interrupted(int depth) {
    if (interrupt_ == Next::Go || interrupt_ == Next::WalkEnds) return interrupt_;
    if (interrupt_depth_ < depth) return Next::LevelEnds;
    interrupt_ = Next::Go;
    return Fail(depth, interrupt_reason_);
  }

  // xz: the stream's own decoder, when the walk unpacks it in front of the library.
  Next Open(archive* handle, int opened, int depth, bool surely_archive, const XzSource* xz) {
    ++archives_;
    Level& level = levels_[static_cast<size_t>(depth)];
    level.xz = xz;
    if (opened != ARCHIVE_OK) return Failure(handle, depth, surely_archive);
    level.skips_by_reading = xz != nullptr || archive_filter_count(handle) > 1;
    level.position = 0;
    return Members(handle, depth, surely_archive);
  }

  std::span<const std::string> ArchiveNames(int depth) const {
    return {names_.data(), static_cast<size_t>(depth)};
  }

  Next Fail(int depth, std::string_view reason) {
    visitor_.Failed(ArchiveNames(depth), reason);
    return depth == 0 ? Next::WalkEnds : Next::LevelEnds;
  }

  // The library's failure on level depth; one that an outer level's data caused is that
  // level's to tell. A compressed stream that holds no tar is no archive and no error, unless
  // the outermost one's unpacked start shows a tar header the library could not read.
  Next Failure(archive* handle, int depth, bool report) {
    if (interrupt_ != Next::Go) return Interrupted(depth);
    const XzSource* xz = levels_[static_cast<size_t>(depth)].xz;
    report = report || (xz != nullptr && xz->MemoryRefused());
    if (!report && !(depth == 0 && OutermostHoldsTar())) return Next::LevelEnds;
    return Fail(depth, ErrorText(handle));
  }

  bool OutermostHoldsTar() {
    FileSource source{*outermost_};
    const void* head = nullptr;
    const int64_t length = source.Read(&head);
    if (length <= 0) return false;
    FileSource again{*outermost_};
    ArchiveReader reader(true);
    std::unique_ptr<XzSource> xz;
    int opened;
    if (IsXz(static_cast<const unsigned char*>(head), static_cast<size_t>(length))) {
      xz = NewXz(FileSource::Upstream, &again);
      opened = archive_read_open(reader.handle, xz.get(), nullptr, XzLibraryRead, nullptr);
      xz_open_.pop_back();
    } else {
      archive_read_set_read_callback(reader.handle, FileSource::LibraryRead);
      archive_read_set_callback_data(reader.handle, &again);
      opened = archive_read_open1(reader.handle);
    }
    return opened == ARCHIVE_OK && UnpackedHoldsTarHeader(reader.handle);
  }

  // A damaged header that the library can step over (ARCHIVE_RETRY) is stepped over, as tar
  // does, and the archive is an error once its members are walked.
  Next Members(archive* handle, int depth, bool surely_archive) {
    std::string damage;
    for (bool first = true;; first = false) {
      archive_entry* entry = nullptr;
      const int status = archive_read_next_header(handle, &entry);
      if (const Next next = Listed(handle, depth); next != Next::Go) return next;
      ZipTail* tail = levels_[static_cast<size_t>(depth)].tail;
      if (status == ARCHIVE_EOF) {
        if (tail != nullptr) tail->MembersEnd(archive_read_header_position(handle));
        return damage.empty() ? Next::Go : Fail(depth, damage);
      }
      if (status == ARCHIVE_RETRY) {
        if (damage.empty()) damage = ErrorText(handle);
        continue;
      }
      if (status < ARCHIVE_WARN) {
        return Failure(handle, depth, surely_archive || !first || !damage.empty());
      }
      // The streaming zip reader looks for the local header from there on.
      if (tail != nullptr) tail->Found(archive_read_header_position(handle));
      const Next next = Member(handle, entry, depth);
      if (next != Next::Go) return next;
    }
  }

  // Whether the archive's header tells the member's data size as a fact: a tar member's size is
  // the count of bytes stored (a sparse one's is not: its holes are not stored). A zip's sizes
  // are only what the writer claims, checked against the data once it is unpacked.
  static bool SizeIsFact(archive* handle, archive_entry* entry) {
    return (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR &&
           archive_entry_size_is_set(entry) && archive_entry_sparse_count(entry) == 0;
  }

  // Regular files, and hard links that carry data (which an extractor writes as the file).
  static bool HasData(archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) return archive_entry_size(entry) > 0;
    return archive_entry_filetype(entry) == AE_IFREG;
  }

  Next Member(archive* handle, archive_entry* entry, int depth) {
    Level& level = levels_[static_cast<size_t>(depth)];
    level.declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    level.taken = 0;
    level.data = {};
    level.judged = false;
    if (!HasData(entry)) return SkipRest(handle, depth);
    names_.resize(static_cast<size_t>(depth));
    names_.push_back(MemberName(entry));
    ++members_;
    if (archive_entry_is_encrypted(entry)) {
      return Fail(depth, "encrypted member " + names_.back());
    }
    if (SizeIsFact(handle, entry)) {
      if (level.declared == 0) return Skip(handle, depth);
      level.judged = visitor_.WantsSize(level.declared);
      level.cap = level.declared;
    } else {
      level.judged = largest_ >= 0;
      level.cap = largest_;
    }
    if (!level.judged && !NameLooksLikeArchive(names_.back())) return Skip(handle, depth);
    return ReadMember(handle, depth);
  }

  Next Skip(archive* handle, int depth) {
    visitor_.Skipped({names_.data(), static_cast<size_t>(depth) + 1});
    return SkipRest(handle, depth);
  }

  // A stream that must be unpacked to be skipped is read block by block, so that the bounds
  // hold; elsewhere skipping costs a seek, or reads that the parent level counts.
  Next SkipRest(archive* handle, int depth) {
    Level& level = levels_[static_cast<size_t>(depth)];
    if (!level.skips_by_reading) {
      if (archive_read_data_skip(handle) < ARCHIVE_WARN) return Failure(handle, depth, true);
      level.position = archive_filter_bytes(handle, 0);
      return Next::Go;
    }
    for (;;) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(handle, &block, &length, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return Failure(handle, depth, true);
      if (!Work(static_cast<int64_t>(length))) return Next::WalkEnds;
    }
    level.position = archive_filter_bytes(handle, 0);
    return Next::Go;
  }

  // The member's head first: a nested archive is walked as the member's data streams past.
  Next ReadMember(archive* handle, int depth) {
    Level& level = levels_[static_cast<size_t>(depth)];
    level.digest.Reset();
    unsigned char* block = level.Block();
    size_t head_length = 0;
    while (head_length < kHeadBytes) {
      const la_ssize_t count = TakeData(handle, depth, block + head_length,
                                        kBlockBytes - head_length);
      if (count < 0) return DataFailed(depth);
      if (count == 0) break;
      head_length += static_cast<size_t>(count);
    }
    if (level.judged && !HeadMayMatch(block, head_length)) level.judged = false;
    if (level.judged && level.declared > limits_.member_bytes &&
        visitor_.WantsSize(level.declared)) {
      return Fail(depth, "member " + Name(depth) + " is larger than " + MiB(limits_.member_bytes));
    }
    const Answer nested = HeadIsArchive(block, head_length);
    if (nested != Answer::No) {
      if (depth == limits_.nesting) {
        if (nested == Answer::Yes) {
          Fail(depth + 1, "nested deeper than " + std::to_string(limits_.nesting) + " archives");
        }
      } else if (const Next next = Nested(handle, depth, head_length, nested == Answer::Yes);
                 next != Next::Go) {
        return next;
      }
    }
    return ReadRest(handle, depth);
  }

  // A member's first bytes are a fact of its data, whatever its headers say: where no
  // signature begins with them, its size does not matter and the rest is not unpacked.
  bool HeadMayMatch(const unsigned char* head, size_t length) const {
    constexpr auto kEdge = static_cast<size_t>(kFingerprintEdgeBytes);
    if (length < kEdge) return true;
    const FileFingerprint edge = FingerprintFromEdges(kFingerprintEdgeBytes, head,
                                                      kFingerprintEdgeBytes, nullptr, 0);
    return visitor_.WantsHead(edge.Prefix, edge.HeadHash);
  }

  Next Nested(archive* parent, int depth, size_t head_length, bool surely_archive) {
    const unsigned char* head = levels_[static_cast<size_t>(depth)].Block();
    std::optional<ZipTail> tail;
    if (FormatOfHead(head, head_length) == Format::Zip) tail.emplace(limits_.zip_tail_bytes);
    NestedSource source{this, parent, depth, head_length, false, tail ? &*tail : nullptr};
    levels_[static_cast<size_t>(depth) + 1].tail = source.tail;
    ArchiveReader reader;
    Next nested;
    if (IsXz(head, head_length)) {
      std::unique_ptr<XzSource> xz = NewXz(NestedSource::Upstream, &source);
      nested = Open(reader.handle,
                    archive_read_open(reader.handle, xz.get(), nullptr, XzLibraryRead, nullptr),
                    depth + 1, surely_archive, xz.get());
      xz_open_.pop_back();
    } else {
      nested = Open(reader.handle,
                    archive_read_open(reader.handle, &source, nullptr, NestedSource::LibraryRead,
                                      nullptr),
                    depth + 1, surely_archive, nullptr);
    }
    levels_[static_cast<size_t>(depth) + 1].tail = nullptr;
    if (nested == Next::Go && tail) nested = CheckListing(source, depth);
    if (nested == Next::WalkEnds) return nested;
    return Interrupted(depth);
  }

  // A nested zip whose members were all read: the rest of it (its directory) is taken from its
  // parent, and every member the directory lists must be one that reading found.
  Next CheckListing(NestedSource& source, int depth) {
    const void* bytes = nullptr;
    int64_t count;
    while ((count = source.Read(&bytes)) > 0) {
    }
    if (count < 0) return Next::LevelEnds;
    const ZipTail& tail = *source.tail;
    const ZipLayoutFault fault =
        CheckZipListing(tail, tail.KeptFrom(), tail.Starts(), limits_.entries);
    if (!fault.reason.empty()) Fail(depth + 1, fault.reason);
    return Next::Go;
  }

  // The head is in the digest already: it went through TakeData. The member is read to its
  // end while it may match; its size is what its data came to, and one that disagrees with the
  // header is an error after the member is judged.
  Next ReadRest(archive* handle, int depth) {
    Level& level = levels_[static_cast<size_t>(depth)];
    unsigned char* block = level.Block();
    while (level.judged) {
      const la_ssize_t count = TakeData(handle, depth, block, kBlockBytes);
      if (count < 0) return DataFailed(depth);
      if (count == 0) break;
    }
    const bool longer = level.declared >= 0 && level.taken > level.declared;
    if (!level.judged) {
      if (longer) return Fail(depth, "member " + Name(depth) + " is longer than its header says");
      return Skip(handle, depth);
    }
    Judge(depth);
    // A streaming zip reader consumes a member's last bytes only when it is told to skip them:
    // the next header's position is then where it starts to look for it.
    if (level.tail != nullptr) archive_read_data_skip(handle);
    level.position = archive_filter_bytes(handle, 0);
    if (level.declared >= 0 && level.taken != level.declared) {
      return Fail(depth, "member " + Name(depth) + " is " + (longer ? "longer" : "shorter") +
                             " than its header says");
    }
    return Next::Go;
  }

  // The library's complaint about a member's data (its size, its checksum) comes after the
  // data: what came is judged, as an extractor has written it by then, and the level fails.
  Next DataFailed(int depth) {
    const Level& level = levels_[static_cast<size_t>(depth)];
    if (interrupt_ == Next::LevelEnds && interrupt_depth_ == depth && level.judged &&
        level.taken <= limits_.member_bytes) {
      Judge(depth);
    }
    return Interrupted(depth);
  }

  // The member read so far, by the size its data came to.
  void Judge(int depth) {
    Level& level = levels_[static_cast<size_t>(depth)];
    const std::span<const std::string> names{names_.data(), static_cast<size_t>(depth) + 1};
    if (!visitor_.WantsSize(level.taken)) {
      visitor_.Skipped(names);
      return;
    }
    ++members_read_;
    const FileFingerprint fingerprint = level.digest.Fingerprint();
    visitor_.Read(names, fingerprint, level.digest.Sha1());
  }

  ArchiveVisitor& visitor_;
  const ArchiveLimits& limits_;
  const int64_t largest_;
  const ArchiveInput* outermost_ = nullptr;
  std::vector<Level> levels_;
  std::vector<std::string> names_;
  std::vector<XzSource*> xz_open_;
  Next interrupt_ = Next::Go;
  int interrupt_depth_ = 0;
  std::string interrupt_reason_;
  int64_t work_ = 0;
  int64_t entries_ = 0;
  int64_t archives_ = 0;
  int64_t members_ = 0;
  int64_t members_read_ = 0;
};

constexpr uint32_t kZipLocalHeader = 0x04034B50;  // "PK\3\4"
constexpr uint32_t kZipSplitMarker = 0x08074B50;  // "PK\7\8": a split zip's first volume
constexpr uint32_t kXzPrefix = 0x587A37FD;        // FD "7zX"

// A plain tar is whole blocks: a header, maybe data, and two blocks of zeros at its end.
bool MayBePlainTar(int64_t size) {
  constexpr auto kBlock = static_cast<int64_t>(kTarBlockBytes);
  return size >= 2 * kBlock && size % kBlock == 0;
}

std::string PrintableMemberName(std::string_view name) {
  std::string printable;
  printable.reserve(name.size());
  for (const char c : name) {
    if (c == '/' && (printable.empty() || printable.back() == '/')) continue;
    printable.push_back(c);
  }
  return printable;
}

}  // namespace

void WalkArchive(const ArchiveInput& input, ArchiveVisitor& visitor, const ArchiveLimits& limits) {
  unsigned char head[kHeadBytes];
  const int64_t count =
      input.ReadAt(0, head, static_cast<size_t>(std::min<int64_t>(input.Size(), kHeadBytes)));
  if (count <= 0) return;
  const auto length = static_cast<size_t>(count);
  const Answer archive = HeadIsArchive(head, length);
  if (archive == Answer::No) return;
  WalkTurn turn;
  Walk walk(visitor, limits);
  if (FormatOfHead(head, length) == Format::Zip && !walk.ZipLayoutAllows(input)) return;
  walk.Outermost(input, head, length, archive == Answer::Yes);
}

ArchiveWalkCounts ArchiveCounts() {
  return {archives_total.load(), members_total.load(), members_read_total.load(),
          bytes_read_total.load()};
}

bool MayBeArchive(const FileFingerprint& fingerprint) {
  const uint32_t prefix = fingerprint.Prefix;
  return prefix == kZipLocalHeader || prefix == kZipSplitMarker || prefix == kXzPrefix ||
         (prefix & 0xFFFFFF) == 0x088B1F ||
         (prefix & 0xFFFFFF) == 0x685A42 || MayBePlainTar(fingerprint.Size);
}

std::string MemberDisplayName(const std::string& archive_path, std::span<const std::string> names) {
  std::string printed = DisplayPath(archive_path);
  for (const std::string& name : names) {
    printed.append("//").append(DisplayText(PrintableMemberName(name)));
  }
  return printed;
}
