#include "mwdb/index.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "core/pages.h"
#include "core/text.h"

namespace {

constexpr size_t kStoreChunkBytes = 2 * 1024 * 1024;

// Elements that never move once added, kept in chunks of system pages: entries point at each
// other and lookups hand out references. A chunk stays untouched until its elements are added,
// so a small database stays small.
template <class T>
class ChunkedStore {
  static_assert(std::is_trivially_destructible_v<T>);
  static constexpr size_t kPerChunk = kStoreChunkBytes / sizeof(T);

 public:
  T& Append() {
    if (size_ == chunks_.size() * kPerChunk) {
      // A store that outgrew its first chunk is being filled in bulk.
      chunks_.emplace_back(kStoreChunkBytes, !chunks_.empty());
    }
    const size_t index = size_++;
    return *::new (Place(index)) T();
  }
  T& operator[](size_t index) { return *std::launder(static_cast<T*>(Place(index))); }
  const T& operator[](size_t index) const {
    return *std::launder(static_cast<const T*>(Place(index)));
  }
  size_t size() const { return size_; }

 private:
  void* Place(size_t index) const {
    return static_cast<T*>(chunks_[index / kPerChunk].get()) + index % kPerChunk;
  }

  std::vector<PageBlock> chunks_;
  size_t size_ = 0;
};

// Copies of the entries' texts, packed into large blocks instead of one allocation per text.
// Blocks grow from small to large, so a small database stays small.
class TextArena {
 public:
  /// Copies the texts back to back.
  const char* Store(std::initializer_list<std::string_view> texts) {
    size_t length = 0;
    for (const std::string_view text : texts) length += text.size();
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
  static constexpr size_t kLargestBlockBytes = kStoreChunkBytes;

  char* Reserve(size_t length) {
    if (free_ < length) {
      const size_t block_bytes = std::max(next_block_bytes_, length);
      next_block_bytes_ = std::min(next_block_bytes_ * 2, kLargestBlockBytes);
      blocks_.emplace_back(block_bytes, block_bytes >= kLargestBlockBytes);
      next_ = static_cast<char*>(blocks_.back().get());
      free_ = block_bytes;
    }
    char* place = next_;
    next_ += length;
    free_ -= length;
    return place;
  }

  // A long text would waste the rest of a shared block.
  char* OwnBlock(size_t length) {
    blocks_.emplace_back(length, true);
    return static_cast<char*>(blocks_.back().get());
  }

  std::vector<PageBlock> blocks_;
  size_t next_block_bytes_ = kFirstBlockBytes;
  char* next_ = nullptr;
  size_t free_ = 0;
};

// Open addressing with linear probing over item numbers; the key lives with the item and is
// compared through a callback. A slot's tag is the hash's upper half, whose top bits also pick
// the home slot, so growing needs no rehashing of keys and keeps the slots in order. Slots
// start zeroed (item 0 is no item), so a new table costs no writes. Lookups only read.
class SlotTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  template <class Matches>
  uint32_t Find(uint64_t hash, Matches&& matches) const {
    if (used_ == 0) return kNone;
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = Home(tag);; i = (i + 1) & mask_) {
      const Slot& slot = Slots()[i];
      if (slot.item == 0) return kNone;
      if (slot.tag == tag && matches(slot.item - 1)) return slot.item - 1;
    }
  }

  void Prefetch(uint64_t hash) const {
    if (used_ > 0) __builtin_prefetch(&Slots()[Home(static_cast<uint32_t>(hash >> 32))]);
  }

  void Insert(uint64_t hash, uint32_t item) {
    if ((used_ + 1) * 4 > Capacity() * 3) Grow();
    Place({static_cast<uint32_t>(hash >> 32), item + 1});
    ++used_;
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t item;
  };

  size_t Capacity() const { return bits_ == 0 ? 0 : mask_ + 1; }
  Slot* Slots() const { return static_cast<Slot*>(slots_.get()); }
  size_t Home(uint32_t tag) const { return tag >> (32 - bits_); }

  void Place(Slot slot) {
    size_t i = Home(slot.tag);
    while (Slots()[i].item != 0) i = (i + 1) & mask_;
    Slots()[i] = slot;
  }

  void Grow() {
    const PageBlock old = std::exchange(slots_, PageBlock());
    const size_t old_capacity = Capacity();
    bits_ = bits_ == 0 ? 10 : bits_ + 1;
    mask_ = (size_t{1} << bits_) - 1;
    // Placing the old slots again touches every page of a table of any size.
    slots_ = PageBlock((mask_ + 1) * sizeof(Slot), true);
    const Slot* old_slots = static_cast<const Slot*>(old.get());
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old_slots[i].item != 0) Place(old_slots[i]);
    }
  }

  PageBlock slots_;
  size_t mask_ = 0;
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

// An entry's texts in the text storage: a header, then the name, then the digest text when it
// is kept verbatim, then the extra text when there is one. The header is a variable-length
// number (7 bits a byte, low bits first) of name length × 4 + kVerbatimDigest + kHasExtra,
// followed by the digest text's length and the extra text's length when they are there.
constexpr uint64_t kHasExtra = 1;
constexpr uint64_t kVerbatimDigest = 2;
constexpr size_t kMaxHeaderBytes = 3 * 10;

char* PutNumber(char* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

uint64_t TakeNumber(const char*& in) {
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return value;
  }
}

}  // namespace

struct TMwdbEntry::Texts {
  std::string_view name;
  std::string_view sha1;  // only when kept verbatim
  std::string_view extra;
  bool verbatim_digest = false;
};

struct TMwdbIndex::Storage {
  ChunkedStore<TMwdbEntry> entries;  // in file order
  SlotTable bucket_table;            // bucket key → number of the bucket's first entry
  TextArena texts;
  bool loose_built = false;
  std::vector<LooseGroup> loose_groups;
  SlotTable loose_table;
  std::vector<const TMwdbEntry*> loose_entries;
  std::vector<int64_t> sizes;  // sorted, each once

  uint32_t FindFirstEntry(uint64_t hash, uint32_t prefix, int64_t size, uint64_t head_hash,
                          uint64_t tail_hash) const {
    return bucket_table.Find(hash, [&](uint32_t candidate) {
      const TMwdbEntry& first = entries[candidate];
      return first.Prefix() == prefix && first.Size() == size && first.HeadHash() == head_hash &&
             first.TailHash() == tail_hash;
    });
  }

  uint32_t FindFirstEntry(const TMwdbEntry& entry) const {
    return FindFirstEntry(BucketHash(entry.Prefix(), entry.Size(), entry.HeadHash(),
                                     entry.TailHash()),
                          entry.Prefix(), entry.Size(), entry.HeadHash(), entry.TailHash());
  }
};

static_assert(sizeof(TMwdbEntry) == 64, "a million entries must stay compact");

TMwdbEntry::Texts TMwdbEntry::ReadTexts() const {
  const char* in = texts_;
  const uint64_t header = TakeNumber(in);
  Texts texts;
  texts.verbatim_digest = (header & kVerbatimDigest) != 0;
  const uint64_t sha1_length = texts.verbatim_digest ? TakeNumber(in) : 0;
  const uint64_t extra_length = (header & kHasExtra) != 0 ? TakeNumber(in) : 0;
  texts.name = {in, static_cast<size_t>(header >> 2)};
  texts.sha1 = {texts.name.data() + texts.name.size(), static_cast<size_t>(sha1_length)};
  texts.extra = {texts.sha1.data() + texts.sha1.size(), static_cast<size_t>(extra_length)};
  return texts;
}

std::string_view TMwdbEntry::Name() const { return ReadTexts().name; }

std::string_view TMwdbEntry::Extra() const { return ReadTexts().extra; }

std::string TMwdbEntry::Sha1() const {
  const Texts texts = ReadTexts();
  if (texts.verbatim_digest) return std::string(texts.sha1);
  return HexEncode(digest_);
}

bool TMwdbEntry::HasDigest(std::string_view text, const uint8_t* digest) const {
  const Texts texts = ReadTexts();
  if (texts.verbatim_digest) return texts.sha1 == text;
  return digest != nullptr && std::memcmp(digest_, digest, sizeof digest_) == 0;
}

const TMwdbEntry* TMwdbBucket::First() const { return static_cast<const TMwdbEntry*>(this); }

const TMwdbEntry* TMwdbBucket::Next(const TMwdbEntry* entry) const {
  const TMwdbEntry* last = link_;
  if (entry == First()) return last == entry ? nullptr : last->link_;
  return entry == last ? nullptr : entry->link_;
}

template <class Test>
const TMwdbEntry* TMwdbBucket::FindFirst(Test&& test) const {
  for (const TMwdbEntry* entry = First(); entry != nullptr; entry = Next(entry)) {
    if (test(*entry)) return entry;
  }
  return nullptr;
}

int32_t TMwdbBucket::Count() const {
  int32_t count = 0;
  for (const TMwdbEntry* entry = First(); entry != nullptr; entry = Next(entry)) ++count;
  return count;
}

const TMwdbEntry& TMwdbBucket::EntryAt(int32_t index) const {
  const TMwdbEntry* entry = First();
  while (index-- > 0) entry = Next(entry);
  return *entry;
}

const TMwdbEntry* TMwdbBucket::FindBySha1(std::string_view sha1) const {
  uint8_t digest[20];
  const uint8_t* binary = HexDecodeLower(sha1, digest) ? digest : nullptr;
  return FindFirst([&](const TMwdbEntry& entry) { return entry.HasDigest(sha1, binary); });
}

const TMwdbEntry* TMwdbBucket::FindExact(std::string_view sha1) const {
  uint8_t digest[20];
  const uint8_t* binary = HexDecodeLower(sha1, digest) ? digest : nullptr;
  return FindFirst([&](const TMwdbEntry& entry) {
    return entry.HasDigest(sha1, binary) && !entry.IsFalsePositive();
  });
}

const TMwdbEntry* TMwdbBucket::FirstDetection() const {
  return FindFirst([](const TMwdbEntry& entry) { return !entry.IsFalsePositive(); });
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

TMwdbIndex::TMwdbIndex() : storage_(std::make_unique<Storage>()) {}

TMwdbIndex::~TMwdbIndex() = default;

void TMwdbIndex::Add(std::string_view name, int64_t size, uint32_t prefix, uint64_t head_hash,
                  uint64_t tail_hash, std::string_view sha1, std::string_view extra) {
  Storage& storage = *storage_;
  const uint32_t number = static_cast<uint32_t>(storage.entries.size());
  TMwdbEntry& entry = storage.entries.Append();
  const bool verbatim_digest = !HexDecodeLower(sha1, entry.digest_);
  char header[kMaxHeaderBytes];
  char* header_end = PutNumber(header, uint64_t{name.size()} << 2 |
                                           (verbatim_digest ? kVerbatimDigest : 0) |
                                           (extra.empty() ? 0 : kHasExtra));
  if (verbatim_digest) header_end = PutNumber(header_end, sha1.size());
  if (!extra.empty()) header_end = PutNumber(header_end, extra.size());
  entry.texts_ = storage.texts.Store({std::string_view(header, header_end - header), name,
                                      verbatim_digest ? sha1 : std::string_view(), extra});
  entry.size_ = size;
  entry.prefix_ = prefix;
  entry.head_hash_ = head_hash;
  entry.tail_hash_ = tail_hash;

  const uint64_t hash = BucketHash(prefix, size, head_hash, tail_hash);
  const uint32_t first_number =
      storage.FindFirstEntry(hash, prefix, size, head_hash, tail_hash);
  if (first_number == SlotTable::kNone) {
    entry.link_ = &entry;
    storage.bucket_table.Insert(hash, number);
  } else {
    TMwdbEntry& first = storage.entries[first_number];
    TMwdbEntry* last = const_cast<TMwdbEntry*>(first.link_);
    if (last == &first) {
      entry.link_ = &entry;
    } else {
      entry.link_ = last->link_;
      last->link_ = &entry;
    }
    first.link_ = &entry;
  }
  ++count_;
}

const TMwdbBucket* TMwdbIndex::FindBucket(uint32_t prefix, int64_t size, uint64_t head_hash,
                                       uint64_t tail_hash) const {
  const Storage& storage = *storage_;
  const uint32_t number = storage.FindFirstEntry(BucketHash(prefix, size, head_hash, tail_hash),
                                                 prefix, size, head_hash, tail_hash);
  if (number == SlotTable::kNone) return nullptr;
  return &storage.entries[number];
}

void TMwdbIndex::PrefetchBucket(uint32_t prefix, int64_t size, uint64_t head_hash,
                             uint64_t tail_hash) const {
  storage_->bucket_table.Prefetch(BucketHash(prefix, size, head_hash, tail_hash));
}

void TMwdbIndex::BuildLooseIndex() {
  Storage& storage = *storage_;
  if (storage.loose_built) return;
  storage.loose_built = true;

  // All entries of a bucket share size and prefix, so whole buckets join a loose group: first
  // count the groups' entries in bucket order, then lay the entries out group by group. A
  // bucket's first entry is the first of its entries in file order.
  std::vector<std::pair<const TMwdbBucket*, uint32_t>> bucket_groups;
  for (size_t number = 0; number < storage.entries.size(); ++number) {
    const TMwdbEntry& entry = storage.entries[number];
    if (storage.FindFirstEntry(entry) != number) continue;
    const int64_t size = entry.size_;
    const uint32_t prefix = entry.prefix_;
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
    const TMwdbBucket* bucket = &entry;
    storage.loose_groups[group].count += static_cast<uint32_t>(bucket->Count());
    bucket_groups.emplace_back(bucket, group);
  }

  uint32_t next = 0;
  for (LooseGroup& group : storage.loose_groups) {
    group.first = next;
    next += group.count;
  }
  storage.loose_entries.resize(next);
  std::vector<uint32_t> filled(storage.loose_groups.size());
  for (const auto& [bucket, group] : bucket_groups) {
    for (const TMwdbEntry* entry = bucket->First(); entry != nullptr; entry = bucket->Next(entry)) {
      storage.loose_entries[storage.loose_groups[group].first + filled[group]++] = entry;
    }
  }
}

std::span<const TMwdbEntry* const> TMwdbIndex::FindLoose(int64_t size, uint32_t prefix) const {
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

// A sorted array: one allocation, and a lookup that touches a few cache lines even for a
// million distinct sizes.
void TMwdbIndex::BuildSizeSet() {
  Storage& storage = *storage_;
  if (!storage.sizes.empty()) return;
  storage.sizes.reserve(storage.entries.size());
  for (size_t number = 0; number < storage.entries.size(); ++number) {
    storage.sizes.push_back(storage.entries[number].size_);
  }
  std::sort(storage.sizes.begin(), storage.sizes.end());
  storage.sizes.erase(std::unique(storage.sizes.begin(), storage.sizes.end()),
                      storage.sizes.end());
}

bool TMwdbIndex::HasSize(int64_t size) const {
  const std::vector<int64_t>& sizes = storage_->sizes;
  return std::binary_search(sizes.begin(), sizes.end(), size);
}

int64_t TMwdbIndex::LargestSize() const {
  const std::vector<int64_t>& sizes = storage_->sizes;
  return sizes.empty() ? -1 : sizes.back();
}

void TMwdbIndex::Clear() {
  storage_ = std::make_unique<Storage>();
  count_ = 0;
}
