#include "mwdb/index.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

namespace {

// Elements that never move once added, kept in fixed-size chunks: entries point at each other
// and lookups hand out references, while a million of them cost few allocations. A chunk's
// memory is left untouched until its elements are added, so a small database stays small.
template <class T, size_t kChunkSize>
class ChunkedStore {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  T& Append() {
    if (size_ == chunks_.size() * kChunkSize) {
      chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(kChunkSize));
    }
    const size_t index = size_++;
    return *::new (Place(index)) T();
  }
  T& operator[](size_t index) { return *std::launder(reinterpret_cast<T*>(Place(index))); }
  const T& operator[](size_t index) const {
    return *std::launder(reinterpret_cast<const T*>(Place(index)));
  }
  size_t size() const { return size_; }

 private:
  struct Slot {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  Slot* Place(size_t index) const { return &chunks_[index / kChunkSize][index % kChunkSize]; }

  std::vector<std::unique_ptr<Slot[]>> chunks_;
  size_t size_ = 0;
};

// Copies of the entries' texts, packed into large blocks instead of one allocation per text.
// Blocks grow from small to large, so a small database stays small.
class TextArena {
 public:
  /// Copies the texts back to back; null when all are empty.
  const char* Store(std::initializer_list<std::string_view> texts) {
    size_t length = 0;
    for (const std::string_view text : texts) length += text.size();
    if (length == 0) return nullptr;
    char* const start = length > kLargestBlockBytes / 16 ? OwnBlock(length) : Reserve(length);
    char* place = start;
    for (const std::string_view text : texts) {
      if (text.empty()) continue;  // its data() may be null, which memcpy must not get
      std::memcpy(place, text.data(), text.size());
      place += text.size();
    }
    return start;
  }

 private:
  static constexpr size_t kFirstBlockBytes = 16 * 1024;
  static constexpr size_t kLargestBlockBytes = 1024 * 1024;

  char* Reserve(size_t length) {
    if (free_ < length) {
      const size_t block_bytes = std::max(next_block_bytes_, length);
      next_block_bytes_ = std::min(next_block_bytes_ * 2, kLargestBlockBytes);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_bytes));
      next_ = blocks_.back().get();
      free_ = block_bytes;
    }
    char* place = next_;
    next_ += length;
    free_ -= length;
    return place;
  }

  // A long text would waste the rest of a shared block.
  char* OwnBlock(size_t length) {
    large_.push_back(std::make_unique_for_overwrite<char[]>(length));
    return large_.back().get();
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  size_t next_block_bytes_ = kFirstBlockBytes;
  char* next_ = nullptr;
  size_t free_ = 0;
};

// Open addressing with linear probing over item numbers; the key lives with the item and is
// compared through a callback. A slot's tag is the hash's upper half, whose top bits also pick
// the home slot, so growing needs no rehashing of keys. Lookups only read.
class SlotTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  template <class Matches>
  uint32_t Find(uint64_t hash, Matches&& matches) const {
    if (slots_.empty()) return kNone;
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = Home(tag);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.item == kNone) return kNone;
      if (slot.tag == tag && matches(slot.item)) return slot.item;
    }
  }

  void Insert(uint64_t hash, uint32_t item) {
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    Place({static_cast<uint32_t>(hash >> 32), item});
    ++used_;
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t item = kNone;
  };

  size_t Home(uint32_t tag) const { return tag >> (32 - bits_); }

  void Place(Slot slot) {
    size_t i = Home(slot.tag);
    while (slots_[i].item != kNone) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = slot;
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    bits_ = old.empty() ? 10 : bits_ + 1;
    slots_.assign(size_t{1} << bits_, Slot{});
    for (const Slot& slot : old) {
      if (slot.item != kNone) Place(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  unsigned bits_ = 0;
};

// Entries of one loose key: a run of the flat list.
struct LooseGroup {
  int64_t size = 0;
  uint32_t prefix = 0;
  uint32_t first = 0;
  uint32_t count = 0;
};

uint64_t Mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDULL;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ULL;
  value ^= value >> 33;
  return value;
}

uint64_t BucketHash(uint32_t prefix, int64_t size, uint64_t head_hash, uint64_t tail_hash) {
  return Mix(head_hash ^
             Mix(tail_hash ^ Mix(static_cast<uint64_t>(size) ^ uint64_t{prefix} << 32)));
}

uint64_t LooseHash(int64_t size, uint32_t prefix) {
  return Mix(static_cast<uint64_t>(size) ^ Mix(prefix));
}

using BucketStore = ChunkedStore<TMwdbBucket, 1024>;

uint32_t FindBucketNumber(const SlotTable& table, const BucketStore& buckets, uint64_t hash,
                          uint32_t prefix, int64_t size, uint64_t head_hash, uint64_t tail_hash) {
  return table.Find(hash, [&](uint32_t candidate) {
    const TMwdbEntry& first = buckets[candidate].EntryAt(0);
    return first.Prefix() == prefix && first.Size() == size && first.HeadHash() == head_hash &&
           first.TailHash() == tail_hash;
  });
}

}  // namespace

struct TMwdbDB::Storage {
  ChunkedStore<TMwdbEntry, 1024> entries;
  BucketStore buckets;  // in first-insertion order
  SlotTable bucket_table;
  TextArena texts;
  bool loose_built = false;
  std::vector<LooseGroup> loose_groups;
  SlotTable loose_table;
  std::vector<const TMwdbEntry*> loose_entries;
};

const TMwdbEntry& TMwdbBucket::EntryAt(int32_t index) const {
  const TMwdbEntry* entry = first_;
  while (index-- > 0) entry = entry->next_in_bucket_;
  return *entry;
}

const TMwdbEntry* TMwdbBucket::FindBySha1(std::string_view sha1) const {
  for (const TMwdbEntry* entry = first_; entry != nullptr; entry = entry->next_in_bucket_) {
    if (entry->Sha1() == sha1) return entry;
  }
  return nullptr;
}

const TMwdbEntry* TMwdbBucket::FindExact(std::string_view sha1) const {
  for (const TMwdbEntry* entry = first_; entry != nullptr; entry = entry->next_in_bucket_) {
    if (entry->Sha1() == sha1 && !entry->IsFalsePositive()) return entry;
  }
  return nullptr;
}

const TMwdbEntry* TMwdbBucket::FirstDetection() const {
  for (const TMwdbEntry* entry = first_; entry != nullptr; entry = entry->next_in_bucket_) {
    if (!entry->IsFalsePositive()) return entry;
  }
  return nullptr;
}

std::string BucketKey(uint32_t prefix, int64_t size, uint64_t head_hash, uint64_t tail_hash) {
  char key[80];
  const int length =
      std::snprintf(key, sizeof key, "%08" PRIX32 ":%" PRId64 ":%016" PRIX64 ":%016" PRIX64, prefix,
                    size, head_hash, tail_hash);
  return std::string(key, static_cast<size_t>(length));
}

std::string LooseKey(int64_t size, uint32_t prefix) {
  char key[40];
  const int length = std::snprintf(key, sizeof key, "%" PRId64 ":%08" PRIX32, size, prefix);
  return std::string(key, static_cast<size_t>(length));
}

TMwdbDB::TMwdbDB() : storage_(std::make_unique<Storage>()) {}

TMwdbDB::~TMwdbDB() = default;

void TMwdbDB::Add(std::string_view name, int64_t size, uint32_t prefix, uint64_t head_hash,
                  uint64_t tail_hash, std::string_view sha1, std::string_view extra) {
  Storage& storage = *storage_;
  TMwdbEntry& entry = storage.entries.Append();
  entry.texts_ = storage.texts.Store({name, sha1, extra});
  entry.name_length_ = static_cast<uint32_t>(name.size());
  entry.sha1_length_ = static_cast<uint32_t>(sha1.size());
  entry.extra_length_ = static_cast<uint32_t>(extra.size());
  entry.size_ = size;
  entry.prefix_ = prefix;
  entry.head_hash_ = head_hash;
  entry.tail_hash_ = tail_hash;

  const uint64_t hash = BucketHash(prefix, size, head_hash, tail_hash);
  uint32_t number = FindBucketNumber(storage.bucket_table, storage.buckets, hash, prefix, size,
                                     head_hash, tail_hash);
  if (number == SlotTable::kNone) {
    number = static_cast<uint32_t>(storage.buckets.size());
    storage.buckets.Append();
    storage.bucket_table.Insert(hash, number);
  }
  TMwdbBucket& bucket = storage.buckets[number];
  if (bucket.last_ == nullptr) {
    bucket.first_ = &entry;
  } else {
    bucket.last_->next_in_bucket_ = &entry;
  }
  bucket.last_ = &entry;
  ++bucket.count_;
  ++count_;
}

const TMwdbBucket* TMwdbDB::FindBucket(uint32_t prefix, int64_t size, uint64_t head_hash,
                                       uint64_t tail_hash) const {
  const Storage& storage = *storage_;
  const uint32_t number = FindBucketNumber(storage.bucket_table, storage.buckets,
                                           BucketHash(prefix, size, head_hash, tail_hash), prefix,
                                           size, head_hash, tail_hash);
  return number == SlotTable::kNone ? nullptr : &storage.buckets[number];
}

void TMwdbDB::BuildLooseIndex() {
  Storage& storage = *storage_;
  if (storage.loose_built) return;
  storage.loose_built = true;

  // All entries of a bucket share size and prefix, so whole buckets join a loose group: first
  // count the groups' entries in bucket order, then lay the entries out group by group.
  std::vector<uint32_t> group_of_bucket(storage.buckets.size());
  for (size_t b = 0; b < storage.buckets.size(); ++b) {
    const TMwdbBucket& bucket = storage.buckets[b];
    const int64_t size = bucket.first_->size_;
    const uint32_t prefix = bucket.first_->prefix_;
    const uint64_t hash = LooseHash(size, prefix);
    uint32_t group = storage.loose_table.Find(hash, [&](uint32_t candidate) {
      return storage.loose_groups[candidate].size == size &&
             storage.loose_groups[candidate].prefix == prefix;
    });
    if (group == SlotTable::kNone) {
      group = static_cast<uint32_t>(storage.loose_groups.size());
      storage.loose_groups.push_back({size, prefix, 0, 0});
      storage.loose_table.Insert(hash, group);
    }
    storage.loose_groups[group].count += static_cast<uint32_t>(bucket.count_);
    group_of_bucket[b] = group;
  }

  uint32_t next = 0;
  for (LooseGroup& group : storage.loose_groups) {
    group.first = next;
    next += group.count;
  }
  storage.loose_entries.resize(next);
  std::vector<uint32_t> filled(storage.loose_groups.size());
  for (size_t b = 0; b < storage.buckets.size(); ++b) {
    const uint32_t group = group_of_bucket[b];
    const TMwdbEntry* entry = storage.buckets[b].first_;
    for (; entry != nullptr; entry = entry->next_in_bucket_) {
      storage.loose_entries[storage.loose_groups[group].first + filled[group]++] = entry;
    }
  }
}

std::span<const TMwdbEntry* const> TMwdbDB::FindLoose(int64_t size, uint32_t prefix) const {
  const Storage& storage = *storage_;
  if (!storage.loose_built) return {};
  const uint32_t group = storage.loose_table.Find(LooseHash(size, prefix), [&](uint32_t candidate) {
    return storage.loose_groups[candidate].size == size &&
           storage.loose_groups[candidate].prefix == prefix;
  });
  if (group == SlotTable::kNone) return {};
  const LooseGroup& found = storage.loose_groups[group];
  return {storage.loose_entries.data() + found.first, found.count};
}

void TMwdbDB::Clear() {
  storage_ = std::make_unique<Storage>();
  count_ = 0;
}
