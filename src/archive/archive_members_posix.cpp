#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/archive_members.h"
#include "core/sha1.h"

namespace {

// Each open archive has one block of this size for the data it hands on.
constexpr size_t kBlockBytes = 64 * 1024;
// The first read after a seek: a zip's reader seeks to every member's header, and a whole
// block there would read a large archive many times over.
constexpr size_t kFirstReadBytes = 4 * 1024;
// Every format the walk takes shows itself within these (a tar header's magic at 257).
constexpr size_t kHeadBytes = 512;
constexpr size_t kTarMagicOffset = 257;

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
  if (StartsWith(head, length, "PK\x03\x04")) return Format::Zip;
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

struct ArchiveReader {
  ArchiveReader() : handle(archive_read_new()) {
    archive_read_support_format_zip(handle);
    archive_read_support_format_tar(handle);
    archive_read_support_filter_gzip(handle);
    archive_read_support_filter_bzip2(handle);
    archive_read_support_filter_xz(handle);
  }
  ~ArchiveReader() { archive_read_free(handle); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  archive* handle;
};

std::string ErrorText(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unreadable";
}

std::string MemberName(archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* name = archive_entry_pathname_utf8(entry)) return name;
  return "?";
}

std::string MiB(int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The fingerprint and digest of a member, taken as its data passes: the head, a ring of the
// last bytes, and the running SHA-1, never the whole.
class MemberDigest {
 public:
  void Add(const unsigned char* data, size_t length) {
    hasher_.Update(data, length);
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

  std::string Sha1() { return Sha1Hex(hasher_.Finish()); }

  void Reset() {
    hasher_.Finish();
    head_length_ = 0;
    next_ = 0;
    total_ = 0;
  }

 private:
  static constexpr size_t kEdge = kFingerprintEdgeBytes;
  Sha1Hasher hasher_;
  unsigned char head_[kEdge];
  unsigned char ring_[kEdge];
  size_t head_length_ = 0;
  size_t next_ = 0;
  int64_t total_ = 0;
};

// What ends the walk of one archive early.
enum class Next { Go, LevelEnds, WalkEnds };

// The walk of one outermost archive and the archives nested in it. Level 0 is the outermost;
// a member of level d is named by names_[0..d].
class Walk {
 public:
  Walk(ArchiveVisitor& visitor, const ArchiveLimits& limits)
      : visitor_(visitor), limits_(limits), levels_(static_cast<size_t>(limits.nesting) + 1) {}

  ~Walk() {
    archives_total += archives_;
    members_total += members_;
    members_read_total += members_read_;
    bytes_read_total += inflated_;
  }

  void Outermost(const ArchiveInput& input, bool surely_archive) {
    FileSource source{input, 0, std::make_unique_for_overwrite<unsigned char[]>(kBlockBytes)};
    ArchiveReader reader;
    archive_read_set_read_callback(reader.handle, FileRead);
    archive_read_set_skip_callback(reader.handle, FileSkip);
    archive_read_set_seek_callback(reader.handle, FileSeek);
    archive_read_set_callback_data(reader.handle, &source);
    Open(reader.handle, archive_read_open1(reader.handle), 0, surely_archive);
  }

 private:
  struct Level {
    unsigned char* Block() {
      if (!block) block = std::make_unique_for_overwrite<unsigned char[]>(kBlockBytes);
      return block.get();
    }
    std::unique_ptr<unsigned char[]> block;
    MemberDigest digest;
    int64_t declared = -1;  // the member's size by the archive's header, -1 unknown
    int64_t taken = 0;      // bytes of the member handed out so far
    bool judged = false;    // the member is read whole for its digest
  };

  // Its block is the library's until the next read: member data goes elsewhere.
  struct FileSource {
    const ArchiveInput& input;
    int64_t position;
    std::unique_ptr<unsigned char[]> block;
    size_t next_read = kFirstReadBytes;  // doubles up to a block as reads follow each other
  };

  // A nested archive's bytes: the head already taken from its parent's member, then the rest.
  struct NestedSource {
    Walk* walk;
    archive* parent;
    int depth;  // the parent's
    size_t head_length;
    bool head_given;
  };

  static la_ssize_t FileRead(archive* handle, void* context, const void** buffer) {
    auto& source = *static_cast<FileSource*>(context);
    const int64_t count =
        source.input.ReadAt(source.position, source.block.get(), source.next_read);
    source.next_read = std::min(source.next_read * 2, kBlockBytes);
    if (count < 0) {
      archive_set_error(handle, EIO, "read error");
      return ARCHIVE_FATAL;
    }
    source.position += count;
    *buffer = source.block.get();
    return static_cast<la_ssize_t>(count);
  }

  static la_int64_t FileSkip(archive*, void* context, la_int64_t request) {
    auto& source = *static_cast<FileSource*>(context);
    const la_int64_t skipped = std::clamp<la_int64_t>(source.input.Size() - source.position, 0,
                                                      request);
    source.position += skipped;
    source.next_read = kFirstReadBytes;
    return skipped;
  }

  static la_int64_t FileSeek(archive*, void* context, la_int64_t offset, int whence) {
    auto& source = *static_cast<FileSource*>(context);
    const int64_t base =
        whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source.position : source.input.Size();
    if (offset < -base || offset > source.input.Size() - base) return ARCHIVE_FATAL;
    source.position = base + offset;
    source.next_read = kFirstReadBytes;
    return source.position;
  }

  static la_ssize_t NestedRead(archive* handle, void* context, const void** buffer) {
    auto& source = *static_cast<NestedSource*>(context);
    Walk& walk = *source.walk;
    unsigned char* block = walk.levels_[static_cast<size_t>(source.depth)].Block();
    *buffer = block;
    if (!source.head_given) {
      source.head_given = true;
      return static_cast<la_ssize_t>(source.head_length);
    }
    const la_ssize_t count = walk.TakeData(source.parent, source.depth, block, kBlockBytes);
    if (count < 0) archive_set_error(handle, EIO, "its archive failed");
    return count;
  }

  // Reads member data of level depth into block, digesting it when the member is judged and
  // holding it to the bounds; -1 with interrupt_ set when that fails.
  la_ssize_t TakeData(archive* handle, int depth, unsigned char* block, size_t length) {
    Level& level = levels_[static_cast<size_t>(depth)];
    const la_ssize_t count = archive_read_data(handle, block, length);
    // A failure that a nested source met first is that level's to tell.
    if (count < 0) return interrupt_ != Next::Go ? -1 : Interrupt(depth, ErrorText(handle));
    const auto size = static_cast<int64_t>(count);
    inflated_ += size;
    level.taken += size;
    if (inflated_ > limits_.archive_bytes) {
      visitor_.Failed({}, "unpacks to more than " + MiB(limits_.archive_bytes));
      interrupt_ = Next::WalkEnds;
      return -1;
    }
    if (level.declared >= 0 && level.taken > level.declared) {
      return Interrupt(depth, "member " + names_[static_cast<size_t>(depth)] +
                                  " is longer than its header says");
    }
    if (level.judged) {
      if (level.taken > limits_.member_bytes) {
        return Interrupt(depth, "member " + names_[static_cast<size_t>(depth)] +
                                    " is larger than " + MiB(limits_.member_bytes));
      }
      level.digest.Add(block, static_cast<size_t>(count));
    }
    return count;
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

  Next Open(archive* handle, int opened, int depth, bool surely_archive) {
    ++archives_;
    if (opened != ARCHIVE_OK) return Failure(handle, depth, surely_archive);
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
  // level's to tell.
  Next Failure(archive* handle, int depth, bool report) {
    if (interrupt_ != Next::Go) return Interrupted(depth);
    if (!report) return Next::LevelEnds;
    return Fail(depth, ErrorText(handle));
  }

  Next Members(archive* handle, int depth, bool surely_archive) {
    for (bool first = true;; first = false) {
      archive_entry* entry = nullptr;
      const int status = archive_read_next_header(handle, &entry);
      if (status == ARCHIVE_EOF) return Next::Go;
      // A compressed stream that holds no tar is no archive, and no error.
      if (status < ARCHIVE_WARN) return Failure(handle, depth, surely_archive || !first);
      const Next next = Member(handle, entry, depth);
      if (next != Next::Go) return next;
    }
  }

  Next Member(archive* handle, archive_entry* entry, int depth) {
    Level& level = levels_[static_cast<size_t>(depth)];
    level.declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    level.taken = 0;
    level.judged = false;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return SkipRest(handle, depth);
    }
    names_.resize(static_cast<size_t>(depth));
    names_.push_back(MemberName(entry));
    ++members_;
    if (archive_entry_is_encrypted(entry)) {
      return Fail(depth, "encrypted member " + names_.back());
    }
    if (level.declared == 0) return Skip(handle, depth);
    level.judged = level.declared < 0 || visitor_.WantsSize(level.declared);
    if (level.judged && level.declared > limits_.member_bytes) {
      return Fail(depth, "member " + names_.back() + " is larger than " +
                             MiB(limits_.member_bytes));
    }
    if (!level.judged && !NameLooksLikeArchive(names_.back())) return Skip(handle, depth);
    return ReadMember(handle, depth);
  }

  Next Skip(archive* handle, int depth) {
    visitor_.Skipped({names_.data(), static_cast<size_t>(depth) + 1});
    return SkipRest(handle, depth);
  }

  // A stream the library must inflate to skip is read block by block, so that the bounds hold;
  // elsewhere skipping costs a seek, or reads that the parent level counts.
  Next SkipRest(archive* handle, int depth) {
    if (archive_filter_count(handle) <= 1) {
      if (archive_read_data_skip(handle) >= ARCHIVE_WARN) return Next::Go;
      return Failure(handle, depth, true);
    }
    for (;;) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(handle, &block, &length, &offset);
      if (status == ARCHIVE_EOF) return Next::Go;
      if (status < ARCHIVE_WARN) return Failure(handle, depth, true);
      inflated_ += static_cast<int64_t>(length);
      if (inflated_ > limits_.archive_bytes) {
        visitor_.Failed({}, "unpacks to more than " + MiB(limits_.archive_bytes));
        return Next::WalkEnds;
      }
    }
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
      if (count < 0) return Interrupted(depth);
      if (count == 0) break;
      head_length += static_cast<size_t>(count);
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
    if (!level.judged) return Skip(handle, depth);
    return ReadRest(handle, depth);
  }

  Next Nested(archive* parent, int depth, size_t head_length, bool surely_archive) {
    NestedSource source{this, parent, depth, head_length, false};
    ArchiveReader reader;
    const Next nested =
        Open(reader.handle, archive_read_open(reader.handle, &source, nullptr, NestedRead, nullptr),
             depth + 1, surely_archive);
    if (nested == Next::WalkEnds) return nested;
    return Interrupted(depth);
  }

  // The head is in the digest already: it went through TakeData.
  Next ReadRest(archive* handle, int depth) {
    Level& level = levels_[static_cast<size_t>(depth)];
    unsigned char* block = level.Block();
    for (;;) {
      const la_ssize_t count = TakeData(handle, depth, block, kBlockBytes);
      if (count < 0) return Interrupted(depth);
      if (count == 0) break;
    }
    if (level.declared >= 0 && level.taken != level.declared) {
      return Fail(depth, "member " + names_[static_cast<size_t>(depth)] +
                             " is shorter than its header says");
    }
    ++members_read_;
    const FileFingerprint fingerprint = level.digest.Fingerprint();
    visitor_.Read({names_.data(), static_cast<size_t>(depth) + 1}, fingerprint,
                  level.digest.Sha1());
    return Next::Go;
  }

  ArchiveVisitor& visitor_;
  const ArchiveLimits& limits_;
  std::vector<Level> levels_;
  std::vector<std::string> names_;
  Next interrupt_ = Next::Go;
  int interrupt_depth_ = 0;
  std::string interrupt_reason_;
  int64_t inflated_ = 0;
  int64_t archives_ = 0;
  int64_t members_ = 0;
  int64_t members_read_ = 0;
};

}  // namespace

void WalkArchive(const ArchiveInput& input, ArchiveVisitor& visitor, const ArchiveLimits& limits) {
  unsigned char head[kHeadBytes];
  const int64_t count =
      input.ReadAt(0, head, static_cast<size_t>(std::min<int64_t>(input.Size(), kHeadBytes)));
  if (count <= 0) return;
  const Answer archive = HeadIsArchive(head, static_cast<size_t>(count));
  if (archive == Answer::No) return;
  Walk walk(visitor, limits);
  walk.Outermost(input, archive == Answer::Yes);
}

// The library turns each zip member's time into a time_t, and the C library then looks at the
// time zone file again for every member unless TZ is set: the same zone, named, spares that.
void PrepareArchiveWalks() { setenv("TZ", ":/etc/localtime", 0); }

ArchiveWalkCounts ArchiveCounts() {
  return {archives_total.load(), members_total.load(), members_read_total.load(),
          bytes_read_total.load()};
}
