#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pages.h"

class TMwdbEntry;

/// Entries that share prefix, size, head hash and tail hash, in the order they were added.
/// Never empty. Read-only lookups, safe from any number of threads.
class TMwdbBucket {
 public:
  /// Walks the bucket, which normally holds one or a few entries.
  int32_t Count() const;
  /// 0-based; walks the bucket.
  const TMwdbEntry& EntryAt(int32_t index) const;
  /// First entry whose digest text equals sha1 byte for byte, markers included; null if none.
  const TMwdbEntry* FindBySha1(std::string_view sha1) const;
  /// First entry with that digest text that is not a marker; null if none.
  const TMwdbEntry* FindExact(std::string_view sha1) const;
  /// First entry that is not a marker; null if none.
  const TMwdbEntry* FirstDetection() const;

 private:
  friend class TMwdbIndex;
  template <class Visit>
  const TMwdbEntry* Walk(Visit&& visit) const;
};

/// One signature record. It lives in the owning index and stays valid until its Clear.
/// The first entry of each bucket also serves as that bucket.
class TMwdbEntry : private TMwdbBucket {
 public:
  std::string Name() const;
  int64_t Size() const { return size_; }
  uint32_t Prefix() const { return prefix_; }
  uint64_t HeadHash() const { return head_hash_; }
  uint64_t TailHash() const { return tail_hash_; }
  /// The record's digest text, verbatim.
  std::string Sha1() const;
  std::string Extra() const;
  /// A false-positive marker: the name begins with "[".
  bool IsFalsePositive() const;

 private:
  friend class TMwdbIndex;
  friend class TMwdbBucket;
  friend class EntryBatch;
  struct Texts;
  Texts ReadTexts() const;
  bool SameKey(const TMwdbEntry& other) const {
    return size_ == other.size_ && prefix_ == other.prefix_ && head_hash_ == other.head_hash_ &&
           tail_hash_ == other.tail_hash_;
  }
  /// True when the digest text equals the one whose binary form is digest (null when the text
  /// is not 40 lower-case hex digits and so has none).
  bool HasDigest(std::string_view text, const uint8_t* digest) const;

  // The texts live in the index's text runs (see index.cpp); the usual digest, 40 lower-case hex
  // digits, is kept here as its 20 bytes, any other digest text verbatim among the texts.
  int64_t size_;
  uint64_t head_hash_;
  uint64_t tail_hash_;
  uint32_t prefix_;
  uint8_t digest_[20];
};

/// Entries parsed apart from the index, in file order, ready to be appended to it in one piece:
/// what lets several threads parse one database. Texts are front-coded in runs of 16 names.
class EntryBatch {
 public:
  /// The texts are copied.
  void Add(std::string_view name, int64_t size, uint32_t prefix, uint64_t head_hash,
           uint64_t tail_hash, std::string_view sha1, std::string_view extra);
  size_t Count() const { return entries_.size(); }

 private:
  friend class TMwdbIndex;
  std::vector<TMwdbEntry> entries_;
  std::string texts_;
  std::vector<uint32_t> restarts_;  // where each run of 16 starts in texts_
  std::string previous_name_;
};

/// Where TMwdbIndex::ReadImage takes an image from, front to back.
class ImageSource {
 public:
  /// Fills buffer with the next length bytes; false when it cannot.
  virtual bool Read(void* buffer, size_t length) = 0;
  /// The next length bytes as ReadOnlyFile::MapCopy gives them (room and alignment alike),
  /// without a copy; an empty block, nothing taken, where that cannot be done.
  virtual PageBlock Map(size_t length, size_t room, size_t alignment) = 0;

 protected:
  ~ImageSource() = default;
};

/// The text keys of the format; the index uses binary keys that are equal exactly when these are.
std::string BucketKey(uint32_t prefix, int64_t size, uint64_t head_hash, uint64_t tail_hash);
std::string LooseKey(int64_t size, uint32_t prefix);

/// The signature index: buckets by fingerprint, an optional loose index by size and prefix.
/// Filled on one thread; afterwards every lookup is a pure read, safe without locks.
class TMwdbIndex {
 public:
  friend class TMwdbEntry;
  friend class TMwdbBucket;

  TMwdbIndex();
  ~TMwdbIndex();
  TMwdbIndex(const TMwdbIndex&) = delete;
  TMwdbIndex& operator=(const TMwdbIndex&) = delete;

  /// Files a new entry under its bucket; the texts are copied. Indexed by the next Seal, which
  /// the first lookup makes when nobody did.
  void Add(std::string_view name, int64_t size, uint32_t prefix, uint64_t head_hash,
           uint64_t tail_hash, std::string_view sha1, std::string_view extra);
  /// Adds the batch's entries after those already held, to be indexed by the next Seal; leaves
  /// the batch empty, its room kept for reuse.
  void Append(EntryBatch& batch);
  /// Indexes what Add and Append added, with up to threads threads; a no-op when nothing was.
  /// A lookup on an index with entries not yet indexed seals it first, under a lock: the loader
  /// seals, so that the scan's lookups only read.
  void Seal(unsigned threads = 1) const;
  /// The bucket for these fingerprint values, or null.
  const TMwdbBucket* FindBucket(uint32_t prefix, int64_t size, uint64_t head_hash,
                                uint64_t tail_hash) const;
  /// Builds the loose index once (buckets in first-insertion order, entries in bucket order).
  void BuildLooseIndex();
  /// Entries with this size and prefix in loose order; empty when none or no loose index.
  std::span<const TMwdbEntry* const> FindLoose(int64_t size, uint32_t prefix) const;
  /// Builds the set of the entries' sizes once, for HasSize.
  void BuildSizeSet();
  /// True when some entry has this size; false for any size before BuildSizeSet.
  bool HasSize(int64_t size) const;
  /// The largest size of any entry; -1 when there is none or before BuildSizeSet.
  int64_t LargestSize() const;
  /// Frees every bucket, entry and the loose index.
  void Clear();

  /// The indexed entries and texts as one image, handed to write in pieces; false as soon as
  /// write refuses one. The image holds no pointer, but is only for this build on this machine.
  bool WriteImage(const std::function<bool(std::string_view)>& write) const;
  /// Fills the index from an image of image_bytes bytes that WriteImage wrote from a position
  /// of its file that is a multiple of the page size (its entries then taken mapped, where the
  /// source can). Every count, offset and text length is checked against the image before it is
  /// relied on: false, the index left empty, for any image WriteImage did not make (a content
  /// change inside the texts or fingerprints is the caller's to detect).
  bool ReadImage(ImageSource& source, uint64_t image_bytes);

  int32_t Count() const { return count_; }

 private:
  // Implementation-defined storage: see index.cpp.
  struct Storage;
  std::unique_ptr<Storage> storage_;
  int32_t count_ = 0;
};
