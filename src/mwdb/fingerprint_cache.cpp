/*
 * Stores and restores fingerprints keyed by file identity in one checksummed binary file.
 * WriteFingerprintCache passes the header, the records and a trailing SHA-1 to a caller's writer
 * in pieces of about kPieceBytes. FingerprintCache::Load reads them back the same way, checks the
 * frame with CheckFrame and then the checksum, and only then builds the open-addressing table with
 * Index, which Find probes. Put and Get encode each number little-endian byte by byte, so the
 * layout does not depend on the host. A failed Load leaves the cache empty.
 */
#include "mwdb/fingerprint_cache.h"

#include <algorithm>

#include "core/sha1.h"

namespace {

// Layout, little-endian: magic, version, SHA-1 of the machine's identity, file count, the files
// (key, then prefix and the two edge hashes), SHA-1 of everything before it.
constexpr std::string_view kMagic = "QUOLMFPC";
// Changes whenever the layout or what a fingerprint is made of changes.
constexpr uint32_t kVersion = 1;
// Header offsets: 8 magic bytes, a 4-byte version at 8, a 20-byte digest at 12 and an 8-byte count
// at 32, 40 bytes in all. With the 20-byte trailing checksum these make the 60 frame bytes.
constexpr size_t kVersionAt = 8;
constexpr size_t kMachineAt = 12;
constexpr size_t kCountAt = 32;
constexpr size_t kHeaderBytes = 40;
constexpr size_t kChecksumBytes = 20;
static_assert(kHeaderBytes + kChecksumBytes == kCacheFrameBytes);

template <typename Number>
void Put(std::string& out, Number value) {
  char bytes[sizeof value];
  for (size_t i = 0; i < sizeof value; ++i) {
    // Going through uint64_t turns a negative signed value into its two's complement bytes, and
    // Get's final cast turns them back.
    bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF);
  }
  out.append(bytes, sizeof value);
}

template <typename Number>
Number Get(std::string_view bytes, size_t& at) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(Number); ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  at += sizeof(Number);
  return static_cast<Number>(value);
}

// What WriteFingerprintCache hands to its writer at once.
constexpr size_t kPieceBytes = 64 * 1024;

// Far above any tree's count of files, and within the index's 32-bit entries.
constexpr uint64_t kMostFiles = uint64_t{1} << 30;

size_t SlotOf(const FileKey& key, size_t size) {
  // Mixes only inode, device and file system, and the mask needs size to be a power of two. The
  // other key fields are compared by Index and Find.
  const uint64_t mixed = (key.inode ^ (key.device << 40) ^ key.file_system) * 0x9E3779B97F4A7C15;
  return static_cast<size_t>(mixed >> 32) & (size - 1);
}

std::string_view DigestBytes(const Sha1Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Each record is six 8-byte key fields, a 4-byte prefix and two 8-byte hashes: 48 + 4 + 16 = 68
// bytes, kCachedFileBytes. GetFile must read the fields in this same order.
void PutFile(std::string& out, const CachedFingerprint& file) {
  Put(out, file.key.file_system);
  Put(out, file.key.device);
  Put(out, file.key.inode);
  Put(out, file.key.size);
  Put(out, file.key.modified_ns);
  Put(out, file.key.changed_ns);
  Put(out, file.prefix);
  Put(out, file.head_hash);
  Put(out, file.tail_hash);
}

CachedFingerprint GetFile(std::string_view bytes, size_t& at) {
  CachedFingerprint file;
  file.key.file_system = Get<uint64_t>(bytes, at);
  file.key.device = Get<uint64_t>(bytes, at);
  file.key.inode = Get<uint64_t>(bytes, at);
  file.key.size = Get<int64_t>(bytes, at);
  file.key.modified_ns = Get<int64_t>(bytes, at);
  file.key.changed_ns = Get<int64_t>(bytes, at);
  file.prefix = Get<uint32_t>(bytes, at);
  file.head_hash = Get<uint64_t>(bytes, at);
  file.tail_hash = Get<uint64_t>(bytes, at);
  return file;
}

// The header is the file's first kHeaderBytes (fewer when the file is shorter).
CacheFault CheckFrame(std::string_view header, int64_t size, std::string_view machine,
                      uint64_t& count) {
  // The magic is checked first, so any file not starting with it, an empty one included, is
  // Damaged rather than Truncated.
  if (!header.starts_with(kMagic)) return CacheFault::Damaged;
  if (header.size() < kHeaderBytes) return CacheFault::Truncated;
  size_t at = kVersionAt;
  if (Get<uint32_t>(header, at) != kVersion) return CacheFault::OtherVersion;
  if (header.substr(kMachineAt, kChecksumBytes) != DigestBytes(Sha1Of(machine))) {
    return CacheFault::OtherMachine;
  }
  at = kCountAt;
  count = Get<uint64_t>(header, at);
  // By this point size is at least kHeaderBytes, because the header read asked for no more than
  // size bytes and came back whole. The subtraction below therefore cannot wrap.
  const auto bytes = static_cast<uint64_t>(size);
  const uint64_t room = (bytes - kHeaderBytes) / kCachedFileBytes;
  // Checking count against room first keeps count * kCachedFileBytes from overflowing. With 4
  // records the exact length is 40 + 272 + 20 = 332 bytes: 331 bytes is Truncated and 333 is
  // Damaged.
  if (count > room || bytes < kHeaderBytes + count * kCachedFileBytes + kChecksumBytes) {
    return CacheFault::Truncated;
  }
  if (bytes != kHeaderBytes + count * kCachedFileBytes + kChecksumBytes) {
    return CacheFault::Damaged;
  }
  return CacheFault::None;
}

}  // namespace

FileFingerprint CachedFingerprint::Fingerprint() const {
  return {key.size, prefix, head_hash, tail_hash, true};
}

CacheFault FingerprintCache::Load(int64_t size, const CacheFileReader& read,
                                  std::string_view machine) {
  // Cleared before any check, so every fault return leaves nothing to find and a Count of 0.
  files_.clear();
  slots_.clear();
  count_ = 0;
  std::string piece(kHeaderBytes, '\0');
  const int64_t header =
      read(0, piece.data(), static_cast<size_t>(std::clamp<int64_t>(size, 0, kHeaderBytes)));
  if (header < 0) return CacheFault::Truncated;
  piece.resize(static_cast<size_t>(header));
  uint64_t count = 0;
  if (const CacheFault fault = CheckFrame(piece, size, machine, count);
      fault != CacheFault::None) {
    return fault;
  }
  // This bound keeps reserve from asking for an absurd amount and makes every index plus one fit
  // the uint32_t slots.
  if (count > kMostFiles) return CacheFault::Damaged;
  Sha1Hasher checksum;
  // The checksum covers the header as read and then every record piece, in the same order the
  // writer hashed them.
  checksum.Update(piece.data(), piece.size());
  files_.reserve(count);
  // 65536 / 68 gives 963 records, or 65484 bytes, per read.
  constexpr uint64_t kFilesAPiece = kPieceBytes / kCachedFileBytes;
  int64_t offset = kHeaderBytes;
  for (uint64_t left = count; left > 0;) {
    const uint64_t files = std::min(left, kFilesAPiece);
    piece.resize(files * kCachedFileBytes);
    if (read(offset, piece.data(), piece.size()) != static_cast<int64_t>(piece.size())) {
      files_.clear();
      return CacheFault::Truncated;
    }
    checksum.Update(piece.data(), piece.size());
    size_t at = 0;
    for (uint64_t i = 0; i < files; ++i) files_.push_back(GetFile(piece, at));
    offset += static_cast<int64_t>(piece.size());
    left -= files;
  }
  char stored[kChecksumBytes];
  // A short checksum read is Truncated, and a whole one that differs is Damaged.
  const bool whole = read(offset, stored, sizeof stored) == static_cast<int64_t>(sizeof stored);
  if (!whole || std::string_view(stored, sizeof stored) != DigestBytes(checksum.Finish())) {
    files_.clear();
    return whole ? CacheFault::Damaged : CacheFault::Truncated;
  }
  Index();
  return CacheFault::None;
}

void FingerprintCache::Index() {
  // The table size is the smallest power of two, at least 16, that is no less than twice the
  // record count. For example, 5003 records give 16384 slots, so every probe sequence reaches an
  // empty slot.
  size_t size = 16;
  while (size < 2 * files_.size()) size *= 2;
  slots_.assign(size, 0);
  count_ = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    size_t slot = SlotOf(files_[i].key, size);
    // Probes linearly past slots that hold other keys. It stops at an equal key, so a later
    // duplicate is skipped and the first one written wins.
    while (slots_[slot] != 0 && files_[slots_[slot] - 1].key != files_[i].key) {
      slot = (slot + 1) & (size - 1);
    }
    if (slots_[slot] != 0) continue;  // another name of a file held already
    slots_[slot] = static_cast<uint32_t>(i + 1);
    ++count_;
  }
}

const CachedFingerprint* FingerprintCache::Find(const FileKey& key) const {
  // This check also covers a cache never loaded or whose load failed, where slots_ is empty and
  // could not be probed.
  if (files_.empty()) return nullptr;
  // The loop ends at the first empty slot, which exists because Index keeps the table at most half
  // full.
  for (size_t slot = SlotOf(key, slots_.size()); slots_[slot] != 0;
       slot = (slot + 1) & (slots_.size() - 1)) {
    const CachedFingerprint& file = files_[slots_[slot] - 1];
    if (file.key == key) return &file;
  }
  return nullptr;
}

bool WriteFingerprintCache(const std::vector<const RememberedFiles*>& lists,
                           std::string_view machine,
                           const std::function<bool(std::string_view)>& write) {
  uint64_t count = 0;
  // The count includes every listed record, duplicates too, because it goes into the header before
  // any record is written.
  for (const RememberedFiles* files : lists) count += files->read.size() + files->recalled.size();
  std::string piece;
  // Room for one record beyond a piece, since put appends a record before checking the size.
  piece.reserve(kPieceBytes + kCachedFileBytes);
  piece.append(kMagic);
  Put(piece, kVersion);
  piece.append(DigestBytes(Sha1Of(machine)));
  Put(piece, count);
  Sha1Hasher checksum;
  // Hashes exactly the bytes handed to write, so the checksum covers the header and records but
  // not itself.
  auto hand_over = [&] {
    checksum.Update(piece.data(), piece.size());
    const bool written = write(piece);
    piece.clear();
    return written;
  };
  auto put = [&](const CachedFingerprint& file) {
    PutFile(piece, file);
    // Hands the piece over once it reaches kPieceBytes; put returns false only when write does.
    return piece.size() < kPieceBytes || hand_over();
  };
  for (const RememberedFiles* files : lists) {
    for (const CachedFingerprint& file : files->read) {
      if (!put(file)) return false;
    }
    for (const CachedFingerprint* file : files->recalled) {
      if (!put(*file)) return false;
    }
  }
  // Flushes the remainder, which may be empty, so the checksum is finished over everything
  // written.
  if (!hand_over()) return false;
  piece.append(DigestBytes(checksum.Finish()));
  return write(piece);
}
