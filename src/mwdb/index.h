#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// One signature record. Texts live in the owning database and stay valid until its Clear.
class TMwdbEntry {
 public:
  std::string_view Name() const { return {texts_, name_length_}; }
  int64_t Size() const { return size_; }
  uint32_t Prefix() const { return prefix_; }
  uint64_t HeadHash() const { return head_hash_; }
  uint64_t TailHash() const { return tail_hash_; }
  /// The record's digest text, verbatim.
  std::string_view Sha1() const { return {texts_ + name_length_, sha1_length_}; }
  std::string_view Extra() const { return {texts_ + name_length_ + sha1_length_, extra_length_}; }
  /// A false-positive marker: the name begins with "[".
  bool IsFalsePositive() const { return name_length_ > 0 && texts_[0] == '['; }

 private:
  friend class TMwdbDB;
  friend class TMwdbBucket;
  // Name, digest and extra lie back to back in the database's text storage.
  const char* texts_ = nullptr;
  uint32_t name_length_ = 0;
  uint32_t sha1_length_ = 0;
  uint32_t extra_length_ = 0;
  uint32_t prefix_ = 0;
  int64_t size_ = 0;
  uint64_t head_hash_ = 0;
  uint64_t tail_hash_ = 0;
  const TMwdbEntry* next_in_bucket_ = nullptr;
};

/// Entries that share prefix, size, head hash and tail hash, in the order they were added.
/// Never empty. Read-only lookups, safe from any number of threads.
class TMwdbBucket {
 public:
  int32_t Count() const { return count_; }
  /// 0-based; walks the bucket, which normally holds one or a few entries.
  const TMwdbEntry& EntryAt(int32_t index) const;
  /// First entry whose digest text equals sha1 byte for byte, markers included; null if none.
  const TMwdbEntry* FindBySha1(std::string_view sha1) const;
  /// First entry with that digest text that is not a marker; null if none.
  const TMwdbEntry* FindExact(std::string_view sha1) const;
  /// First entry that is not a marker; null if none.
  const TMwdbEntry* FirstDetection() const;

 private:
  friend class TMwdbDB;
  const TMwdbEntry* first_ = nullptr;
  TMwdbEntry* last_ = nullptr;
  int32_t count_ = 0;
};

/// The text keys of the format; the index uses binary keys that are equal exactly when these are.
std::string BucketKey(uint32_t prefix, int64_t size, uint64_t head_hash, uint64_t tail_hash);
std::string LooseKey(int64_t size, uint32_t prefix);

/// Why a record line was dropped or which of its fields read as 0.
struct RecordDiagnosis {
  bool dropped = false;           ///< blank, or fewer than six fields
  std::string reason;             ///< for a dropped non-blank line
  std::vector<std::string> zero_fields;  ///< names of numeric fields that were not valid numbers
};

/// The signature index: buckets by fingerprint, an optional loose index by size and prefix.
/// Filled on one thread; afterwards every lookup is a pure read, safe without locks.
class TMwdbDB {
 public:
  TMwdbDB();
  ~TMwdbDB();
  TMwdbDB(const TMwdbDB&) = delete;
  TMwdbDB& operator=(const TMwdbDB&) = delete;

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
  /// Frees every bucket, entry and the loose index; CreationDate stays.
  void Clear();

  int32_t Count() const { return count_; }
  std::string CreationDate() const { return creation_date_; }

  /// Reads, checks and indexes a database file; false when it cannot be read, lacks the magic
  /// line or has no date line. Entries added before a failure stay.
  bool LoadFromFile(const std::string& path);
  /// LoadFromFile's checks and indexing for a database text already unscrambled and inflated.
  bool LoadFromText(std::string_view text);
  /// Adds the entry of one record line, or nothing for a blank or short line.
  void ParseRecordLine(std::string_view line);
  /// What ParseRecordLine makes of a line, for the database tool's check.
  static RecordDiagnosis Diagnose(std::string_view line);

 private:
  // Implementation-defined storage: see index.cpp.
  struct Storage;
  std::unique_ptr<Storage> storage_;
  int32_t count_ = 0;
  std::string creation_date_;
};
