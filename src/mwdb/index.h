#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  const TMwdbEntry* First() const;
  const TMwdbEntry* Next(const TMwdbEntry* entry) const;
  template <class Test>
  const TMwdbEntry* FindFirst(Test&& test) const;

  // The bucket's entries form a ring that spares a separate bucket object for the usual bucket
  // of one entry: the first entry links to the last (itself when alone), each later entry to
  // its successor, and the last back to the second.
  const TMwdbEntry* link_ = nullptr;
};

/// One signature record. Texts live in the owning database and stay valid until its Clear.
/// The first entry of each bucket also serves as that bucket.
class TMwdbEntry : private TMwdbBucket {
 public:
  std::string_view Name() const;
  int64_t Size() const { return size_; }
  uint32_t Prefix() const { return prefix_; }
  uint64_t HeadHash() const { return head_hash_; }
  uint64_t TailHash() const { return tail_hash_; }
  /// The record's digest text, verbatim.
  std::string Sha1() const;
  std::string_view Extra() const;
  /// A false-positive marker: the name begins with "[".
  bool IsFalsePositive() const { return !Name().empty() && Name().front() == '['; }

 private:
  friend class TMwdbIndex;
  friend class TMwdbBucket;
  struct Texts;
  Texts ReadTexts() const;
  /// True when the digest text equals the one whose binary form is digest (null when the text
  /// is not 40 lower-case hex digits and so has none).
  bool HasDigest(std::string_view text, const uint8_t* digest) const;

  // The usual digest, 40 lower-case hex digits, is kept as its 20 bytes; any other text is kept
  // verbatim in the text storage, see index.cpp.
  const char* texts_ = nullptr;
  int64_t size_ = 0;
  uint64_t head_hash_ = 0;
  uint64_t tail_hash_ = 0;
  uint32_t prefix_ = 0;
  uint8_t digest_[20] = {};
};

/// The text keys of the format; the index uses binary keys that are equal exactly when these are.
std::string BucketKey(uint32_t prefix, int64_t size, uint64_t head_hash, uint64_t tail_hash);
std::string LooseKey(int64_t size, uint32_t prefix);

/// The signature index: buckets by fingerprint, an optional loose index by size and prefix.
/// Filled on one thread; afterwards every lookup is a pure read, safe without locks.
class TMwdbIndex {
 public:
  TMwdbIndex();
  ~TMwdbIndex();
  TMwdbIndex(const TMwdbIndex&) = delete;
  TMwdbIndex& operator=(const TMwdbIndex&) = delete;

  /// Files a new entry under its bucket; the texts are copied.
  void Add(std::string_view name, int64_t size, uint32_t prefix, uint64_t head_hash,
           uint64_t tail_hash, std::string_view sha1, std::string_view extra);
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

  int32_t Count() const { return count_; }

 protected:
  /// Starts moving the index memory that a lookup of this bucket key reads into the cache.
  void PrefetchBucket(uint32_t prefix, int64_t size, uint64_t head_hash, uint64_t tail_hash) const;

 private:
  // Implementation-defined storage: see index.cpp.
  struct Storage;
  std::unique_ptr<Storage> storage_;
  int32_t count_ = 0;
};
