#include "mwdb/index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/pages.h"
#include "core/text.h"

namespace {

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

// An entry's texts in its batch's text run: the names front-coded in runs of 16 entries (the
// first of a run whole, each other as the length it shares with the name before and the rest),
// each followed by the digest text when it is kept verbatim and by the extra text when there is
// one. Per entry: the shared length (not for a run's first), then a variable-length number (7
// bits a byte, low bits first) of the rest's length × 4 + kVerbatimDigest + kHasExtra, then the
// digest text's and the extra text's lengths when they are there, then the texts.
constexpr uint64_t kHasExtra = 1;
constexpr uint64_t kVerbatimDigest = 2;
constexpr size_t kMaxHeaderBytes = 4 * 10;
constexpr uint32_t kRunEntries = 16;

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

// Entries in file order, in blocks aligned to their size with a header at the start: an entry
// finds its index and its own number from its address alone, so that it holds no pointer. A
// block is allocated twice its size and used from its aligned middle; the rest is never touched
// and so never resident.
class EntryStore {
 public:
  static constexpr size_t kBlockBytes = size_t{2} << 20;
  static constexpr size_t kHeaderBytes = 64;
  static constexpr uint32_t kPerBlock = (kBlockBytes - kHeaderBytes) / sizeof(TMwdbEntry);

  explicit EntryStore(const void* owner) : owner_(owner) {}

  void Append(std::span<const TMwdbEntry> entries) {
    while (!entries.empty()) {
      if (size_ == blocks_.size() * kPerBlock) NewBlock();
      const uint32_t room = kPerBlock - size_ % kPerBlock;
      const size_t count = std::min<size_t>(room, entries.size());
      std::memcpy(static_cast<void*>(Slot(size_)), entries.data(), count * sizeof(TMwdbEntry));
      size_ += static_cast<uint32_t>(count);
      entries = entries.subspan(count);
    }
  }
  /// Adds count entries at the end, written in place by fill(first, how_many) a block at a
  /// time; false as soon as fill fails, the entries it was given then undefined.
  template <class Fill>
  bool AppendFilled(uint32_t count, Fill&& fill) {
    while (count > 0) {
      if (size_ == blocks_.size() * kPerBlock) NewBlock();
      const uint32_t taken = std::min(kPerBlock - size_ % kPerBlock, count);
      if (!fill(Slot(size_), taken)) return false;
      size_ += taken;
      count -= taken;
    }
    return true;
  }
  /// Visits the entries in order as runs of consecutive ones; false as soon as visit is.
  template <class Visit>
  bool ForEachRun(Visit&& visit) const {
    for (uint32_t first = 0; first < size_; first += kPerBlock) {
      if (!visit(Slot(first), std::min(kPerBlock, size_ - first))) return false;
    }
    return true;
  }
  /// Takes count entries in blocks laid out back to back, as an image holds them, in one
  /// mapping of whole blocks aligned to their size; only into an empty store.
  void Adopt(PageBlock mapping, uint32_t count) {
    char* const start = static_cast<char*>(mapping.get());
    for (uint32_t block = 0; block * kPerBlock < count; ++block) {
      char* const aligned = start + size_t{block} * kBlockBytes;
      ::new (aligned) Header{owner_, block * kPerBlock};
      blocks_.push_back({block == 0 ? std::move(mapping) : PageBlock(), aligned});
    }
    size_ = count;
  }
  const TMwdbEntry& operator[](uint32_t number) const { return *Slot(number); }
  uint32_t size() const { return size_; }

  /// The owner and the number of an entry of some store.
  static const void* OwnerOf(const TMwdbEntry* entry) { return HeaderOf(entry).owner; }
  static uint32_t NumberOf(const TMwdbEntry* entry) {
    const Header& header = HeaderOf(entry);
    const auto* first = reinterpret_cast<const TMwdbEntry*>(
        reinterpret_cast<const char*>(&header) + kHeaderBytes);
    return header.first + static_cast<uint32_t>(entry - first);
  }

 private:
  struct Header {
    const void* owner;
    uint32_t first;
  };
  struct Block {
    PageBlock pages;
    char* aligned;
  };

  static const Header& HeaderOf(const TMwdbEntry* entry) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(entry) & ~uintptr_t{kBlockBytes - 1};
    return *reinterpret_cast<const Header*>(address);
  }

  TMwdbEntry* Slot(uint32_t number) const {
    char* const base = blocks_[number / kPerBlock].aligned + kHeaderBytes;
    return reinterpret_cast<TMwdbEntry*>(base) + number % kPerBlock;
  }

  void NewBlock() {
    PageBlock pages(2 * kBlockBytes, false);
    const uintptr_t start = reinterpret_cast<uintptr_t>(pages.get());
    char* const aligned =
        static_cast<char*>(pages.get()) + ((kBlockBytes - start % kBlockBytes) % kBlockBytes);
    // A store that outgrew its first block is being filled in bulk: the block is about to be
    // written throughout. A small database stays small.
    if (!blocks_.empty()) PrefaultPages(aligned, kHeaderBytes + kPerBlock * sizeof(TMwdbEntry));
    ::new (aligned) Header{owner_, size_};
    blocks_.push_back({std::move(pages), aligned});
  }

  const void* owner_;
  std::vector<Block> blocks_;
  uint32_t size_ = 0;
};

// The texts of the entries of one batch.
struct TextRun {
  uint32_t first = 0;
  std::string texts;
  std::vector<uint32_t> restarts;
};

// Reads a number as TakeNumber does, but never at or past end; false when it would.
bool TakeNumberWithin(const char*& in, const char* end, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64 && in != end; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return true;
  }
  return false;
}

// Whether the run's texts decode, for each of its entries, exactly as ReadTexts reads them and
// within the run: what lets ReadTexts go on reading without a bound.
bool TextsDecodeWhole(const TextRun& run, uint32_t entries) {
  if (run.restarts.size() != (entries + kRunEntries - 1) / kRunEntries) return false;
  const char* const begin = run.texts.data();
  const char* const end = begin + run.texts.size();
  const char* in = begin;
  uint64_t previous_name = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    uint64_t shared = 0;
    if (i % kRunEntries == 0) {
      if (run.restarts[i / kRunEntries] != static_cast<size_t>(in - begin)) return false;
    } else if (!TakeNumberWithin(in, end, shared) || shared > previous_name) {
      return false;
    }
    uint64_t header = 0;
    uint64_t sha1_length = 0;
    uint64_t extra_length = 0;
    if (!TakeNumberWithin(in, end, header) ||
        ((header & kVerbatimDigest) != 0 && !TakeNumberWithin(in, end, sha1_length)) ||
        ((header & kHasExtra) != 0 && !TakeNumberWithin(in, end, extra_length))) {
      return false;
    }
    for (const uint64_t length : {header >> 2, sha1_length, extra_length}) {
      if (length > static_cast<uint64_t>(end - in)) return false;
      in += length;
    }
    previous_name = shared + (header >> 2);
  }
  return in == end;
}

// The first words of an image, and of each text run in it. The layout word changes with the
// entry's size, the text coding and the bucket hash, so that an image of another build that laid
// out or hashed its index otherwise is refused.
struct ImageCounts {
  uint64_t layout;
  uint64_t entries;
  uint32_t slot_bits;
  uint32_t runs;
};
struct ImageRun {
  uint32_t first;
  uint32_t restarts;
  uint64_t text_bytes;
};

// An image's entries begin at this offset, so that they can be mapped from its file.
constexpr size_t kImageAlignment = 4096;

// About one slot an entry, and never fewer than 16.
unsigned SlotBitsFor(uint32_t count) {
  return static_cast<unsigned>(std::max(4, static_cast<int>(std::bit_width(count)) - 1));
}

uint64_t ImageLayout() {
  return BucketHash(0x464C457F, sizeof(TMwdbEntry), kRunEntries, EntryStore::kPerBlock) ^
         (uint64_t{kHasExtra} << 8 | kVerbatimDigest);
}

template <class Key>
uint64_t HashOf(const Key& entry) {
  return BucketHash(entry.Prefix(), entry.Size(), entry.HeadHash(), entry.TailHash());
}

}  // namespace

struct TMwdbEntry::Texts {
  std::string name;
  std::string_view sha1;  // only when kept verbatim
  std::string_view extra;
  bool verbatim_digest = false;
};

// The buckets: entry numbers ordered by the top bits of their key's hash (a slot), in file order
// within a slot, and where each slot starts. With one or two entries a slot, a lookup reads a
// slot and, on average, little more than one entry; an entry's bucket is the entries of its slot
// with its key. 4 bytes an entry and about as much again for the slots: no pointer, no node.
struct TMwdbIndex::Storage {
  EntryStore entries{this};
  std::vector<TextRun> runs;  // by first entry number
  EntryBatch pending;         // what Add gathered since the last Append
  std::mutex seal_lock;
  std::atomic<bool> sealed{true};
  unsigned slot_bits = 0;
  std::vector<uint32_t> slot_starts;  // 2^slot_bits + 1
  std::vector<uint32_t> order;
  bool loose_built = false;
  std::vector<LooseGroup> loose_groups;
  SlotTable loose_table;
  std::vector<const TMwdbEntry*> loose_entries;
  std::vector<int64_t> sizes;  // sorted, each once
  std::vector<std::pair<uint32_t, uint64_t>> heads;  // prefix and head hash, sorted, each once

  std::span<const uint32_t> Slot(uint64_t hash) const {
    if (slot_starts.empty()) return {};
    const size_t slot = hash >> (64 - slot_bits);
    return {order.data() + slot_starts[slot], slot_starts[slot + 1] - slot_starts[slot]};
  }

  template <class Key>
  const TMwdbEntry* FindFirst(const Key& key) const {
    for (const uint32_t number : Slot(HashOf(key))) {
      const TMwdbEntry& entry = entries[number];
      if (entry.Size() == key.Size() && entry.Prefix() == key.Prefix() &&
          entry.HeadHash() == key.HeadHash() && entry.TailHash() == key.TailHash()) {
        return &entry;
      }
    }
    return nullptr;
  }

  void FlushPending() {
    if (pending.Count() == 0) return;
    AppendBatch(pending);
  }

  void AppendBatch(EntryBatch& batch);
  void Index(unsigned threads);
  bool WriteImage(const std::function<bool(std::string_view)>& write) const;
  bool ReadImage(ImageSource& source, uint64_t left);
  bool SlotsAreWhole() const;
  template <class Visit>
  void ForEachSlot(uint32_t begin, uint32_t end, const uint32_t* table, Visit&& visit) const;

  static const Storage& Of(const TMwdbEntry* entry) {
    return *static_cast<const Storage*>(EntryStore::OwnerOf(entry));
  }
};

namespace {

// The values FindFirst compares, for a lookup that has no entry.
struct KeyValues {
  uint32_t prefix;
  int64_t size;
  uint64_t head_hash;
  uint64_t tail_hash;
  uint32_t Prefix() const { return prefix; }
  int64_t Size() const { return size; }
  uint64_t HeadHash() const { return head_hash; }
  uint64_t TailHash() const { return tail_hash; }
};

}  // namespace

static_assert(sizeof(TMwdbEntry) == 48, "ten million entries must stay compact");

void TMwdbIndex::Storage::AppendBatch(EntryBatch& batch) {
  if (batch.entries_.empty()) return;
  const uint32_t first = entries.size();
  entries.Append(batch.entries_);
  // The texts move into the run at their own size; the entries' room stays for the next batch.
  runs.push_back({first, std::string(batch.texts_), std::move(batch.restarts_)});
  runs.back().restarts.shrink_to_fit();
  batch.entries_.clear();
  batch.texts_.clear();
  batch.restarts_.clear();
  batch.previous_name_.clear();
  sealed.store(false, std::memory_order_relaxed);
}

// Calls visit with each entry's number and slot, in order. The slots' counters lie anywhere in
// a table of tens of megabytes: asking for a group's counters before using them overlaps the
// cache misses, which otherwise take most of the time.
template <class Visit>
void TMwdbIndex::Storage::ForEachSlot(uint32_t begin, uint32_t end, const uint32_t* table,
                                      Visit&& visit) const {
  constexpr uint32_t kGroup = 32;
  size_t slots[kGroup];
  for (uint32_t first = begin; first < end; first += kGroup) {
    const uint32_t count = std::min(kGroup, end - first);
    for (uint32_t i = 0; i < count; ++i) {
      slots[i] = HashOf(entries[first + i]) >> (64 - slot_bits);
      __builtin_prefetch(table + slots[i], 1);
    }
    for (uint32_t i = 0; i < count; ++i) visit(first + i, slots[i]);
  }
}

// A counting sort of the entry numbers by slot, in parts of the file: each part counts its
// entries a slot, the counts become each part's first position a slot, and each part writes its
// numbers there in file order. The last part's positions, once written, are where each next
// slot starts, so the slot table is that array shifted by one.
void TMwdbIndex::Storage::Index(unsigned threads) {
  const uint32_t count = entries.size();
  slot_bits = SlotBitsFor(count);
  const size_t slots = size_t{1} << slot_bits;
  const unsigned parts = std::clamp<unsigned>(count / 65536, 1, std::max(threads, 1u));
  std::vector<std::vector<uint32_t>> positions(parts);
  const auto part_range = [&](unsigned part) {
    return std::pair<uint32_t, uint32_t>(static_cast<uint64_t>(count) * part / parts,
                                         static_cast<uint64_t>(count) * (part + 1) / parts);
  };
  const auto in_parallel = [&](auto&& work) {
    std::vector<std::thread> helpers;
    for (unsigned part = 1; part < parts; ++part) helpers.emplace_back(work, part);
    work(0);
    for (std::thread& helper : helpers) helper.join();
  };
  std::vector<uint32_t> starts;
  in_parallel([&](unsigned part) {
    // The last part's array, one longer, becomes the slot table.
    std::vector<uint32_t>& counts = part + 1 == parts ? starts : positions[part];
    counts.assign(slots + 1, 0);
    uint32_t* const slot_counts = counts.data() + (part + 1 == parts ? 1 : 0);
    const auto [begin, end] = part_range(part);
    ForEachSlot(begin, end, slot_counts, [&](uint32_t, size_t slot) { ++slot_counts[slot]; });
  });
  std::swap(positions.back(), starts);
  uint32_t next = 0;
  for (size_t slot = 0; slot < slots; ++slot) {
    for (unsigned part = 0; part < parts; ++part) {
      uint32_t& position = positions[part][slot + (part + 1 == parts ? 1 : 0)];
      next += std::exchange(position, next);
    }
  }
  order.assign(count, 0);
  in_parallel([&](unsigned part) {
    uint32_t* const at = positions[part].data() + (part + 1 == parts ? 1 : 0);
    const auto [begin, end] = part_range(part);
    ForEachSlot(begin, end, at, [&](uint32_t number, size_t slot) { order[at[slot]++] = number; });
  });
  slot_starts = std::move(positions.back());
}

bool TMwdbIndex::Storage::WriteImage(const std::function<bool(std::string_view)>& write) const {
  const auto put = [&write](const void* data, size_t bytes) {
    return write(std::string_view(static_cast<const char*>(data), bytes));
  };
  const ImageCounts counts{ImageLayout(), entries.size(), slot_bits,
                           static_cast<uint32_t>(runs.size())};
  static constexpr char kZeros[kImageAlignment] = {};
  const uint32_t total = entries.size();
  uint32_t done = 0;
  if (!put(&counts, sizeof counts) || !put(kZeros, kImageAlignment - sizeof counts) ||
      !entries.ForEachRun([&](const TMwdbEntry* first, uint32_t count) {
        done += count;
        const size_t filled = EntryStore::kHeaderBytes + count * sizeof(TMwdbEntry);
        return put(kZeros, EntryStore::kHeaderBytes) && put(first, count * sizeof(TMwdbEntry)) &&
               (done == total || put(kZeros, EntryStore::kBlockBytes - filled));
      }) ||
      !put(order.data(), order.size() * sizeof order[0]) ||
      !put(slot_starts.data(), slot_starts.size() * sizeof slot_starts[0])) {
    return false;
  }
  for (const TextRun& run : runs) {
    const ImageRun header{run.first, static_cast<uint32_t>(run.restarts.size()), run.texts.size()};
    if (!put(&header, sizeof header) || !put(run.texts.data(), run.texts.size()) ||
        !put(run.restarts.data(), run.restarts.size() * sizeof run.restarts[0])) {
      return false;
    }
  }
  return true;
}

// Every count is weighed against the bytes the image has left before anything is allocated for
// it, so that a damaged image costs no more memory than a whole one of its size.
bool TMwdbIndex::Storage::ReadImage(ImageSource& source, uint64_t left) {
  const auto take = [&](void* data, uint64_t bytes) {
    if (bytes > left) return false;
    left -= bytes;
    return bytes == 0 || source.Read(data, static_cast<size_t>(bytes));
  };
  char skipped[kImageAlignment];
  ImageCounts counts;
  if (!take(&counts, sizeof counts) || !take(skipped, kImageAlignment - sizeof counts) ||
      counts.layout != ImageLayout() || counts.entries > INT32_MAX) {
    return false;
  }
  const auto count = static_cast<uint32_t>(counts.entries);
  const uint32_t blocks = (count + EntryStore::kPerBlock - 1) / EntryStore::kPerBlock;
  const uint64_t entry_bytes =
      count == 0 ? 0
                 : uint64_t{blocks - 1} * EntryStore::kBlockBytes + EntryStore::kHeaderBytes +
                       uint64_t{count - (blocks - 1) * EntryStore::kPerBlock} * sizeof(TMwdbEntry);
  // The slots follow from the count: an image's word for them is only checked.
  if (counts.slot_bits != SlotBitsFor(count) && !(count == 0 && counts.slot_bits == 0)) {
    return false;
  }
  const size_t slots = counts.slot_bits == 0 ? 0 : (size_t{1} << counts.slot_bits) + 1;
  if (entry_bytes > left || (uint64_t{count} + slots) * 4 > left - entry_bytes) return false;
  PageBlock mapped = count == 0 ? PageBlock()
                                : source.Map(static_cast<size_t>(entry_bytes),
                                             size_t{blocks} * EntryStore::kBlockBytes,
                                             EntryStore::kBlockBytes);
  uint32_t done = 0;
  if (mapped.get() != nullptr) {
    left -= entry_bytes;
    entries.Adopt(std::move(mapped), count);
  } else if (!entries.AppendFilled(count, [&](TMwdbEntry* first, uint32_t how_many) {
               done += how_many;
               const size_t filled = EntryStore::kHeaderBytes + how_many * sizeof(TMwdbEntry);
               return take(skipped, EntryStore::kHeaderBytes) &&
                      take(first, how_many * sizeof(TMwdbEntry)) &&
                      (done == count || take(skipped, EntryStore::kBlockBytes - filled));
             })) {
    return false;
  }
  slot_bits = counts.slot_bits;
  order.resize(count);
  slot_starts.resize(slots);
  if (!take(order.data(), uint64_t{count} * 4) || !take(slot_starts.data(), slots * 4) ||
      !SlotsAreWhole() || uint64_t{counts.runs} * sizeof(ImageRun) > left) {
    return false;
  }
  runs.reserve(counts.runs);
  for (uint32_t i = 0; i < counts.runs; ++i) {
    ImageRun header;
    if (!take(&header, sizeof header)) return false;
    const bool in_order = runs.empty() ? header.first == 0 : header.first > runs.back().first;
    if (!in_order || header.first >= count || header.text_bytes > left ||
        uint64_t{header.restarts} * 4 > left - header.text_bytes) {
      return false;
    }
    TextRun& run = runs.emplace_back();
    run.first = header.first;
    run.texts.resize(static_cast<size_t>(header.text_bytes));
    run.restarts.resize(header.restarts);
    if (!take(run.texts.data(), header.text_bytes) ||
        !take(run.restarts.data(), uint64_t{header.restarts} * 4)) {
      return false;
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const uint32_t end = i + 1 < runs.size() ? runs[i + 1].first : count;
    if (!TextsDecodeWhole(runs[i], end - runs[i].first)) return false;
  }
  return left == 0 && (count == 0 || !runs.empty());
}

// The slots partition the entry numbers: lookups then stay inside the index whatever the image
// said.
bool TMwdbIndex::Storage::SlotsAreWhole() const {
  if (slot_starts.empty()) return order.empty();
  if (slot_starts.front() != 0 || slot_starts.back() != order.size()) return false;
  for (size_t i = 1; i < slot_starts.size(); ++i) {
    if (slot_starts[i] < slot_starts[i - 1]) return false;
  }
  const uint32_t count = entries.size();
  return std::all_of(order.begin(), order.end(), [count](uint32_t n) { return n < count; });
}

void EntryBatch::Add(std::string_view name, int64_t size, uint32_t prefix, uint64_t head_hash,
                     uint64_t tail_hash, std::string_view sha1, std::string_view extra) {
  TMwdbEntry& entry = entries_.emplace_back();
  entry.size_ = size;
  entry.prefix_ = prefix;
  entry.head_hash_ = head_hash;
  entry.tail_hash_ = tail_hash;
  const bool verbatim_digest = !HexDecodeLower(sha1, entry.digest_);
  if (verbatim_digest) std::memset(entry.digest_, 0, sizeof entry.digest_);

  char header[kMaxHeaderBytes];
  char* header_end = header;
  size_t shared = 0;
  if ((entries_.size() - 1) % kRunEntries == 0) {
    restarts_.push_back(static_cast<uint32_t>(texts_.size()));
  } else {
    const size_t longest = std::min(name.size(), previous_name_.size());
    while (shared < longest && name[shared] == previous_name_[shared]) ++shared;
    header_end = PutNumber(header_end, shared);
  }
  const std::string_view rest = name.substr(shared);
  header_end = PutNumber(header_end, uint64_t{rest.size()} << 2 |
                                         (verbatim_digest ? kVerbatimDigest : 0) |
                                         (extra.empty() ? 0 : kHasExtra));
  if (verbatim_digest) header_end = PutNumber(header_end, sha1.size());
  if (!extra.empty()) header_end = PutNumber(header_end, extra.size());
  texts_.append(header, header_end).append(rest);
  if (verbatim_digest) texts_.append(sha1);
  texts_.append(extra);
  previous_name_.assign(name);
}

TMwdbEntry::Texts TMwdbEntry::ReadTexts() const {
  const TMwdbIndex::Storage& storage = TMwdbIndex::Storage::Of(this);
  const uint32_t number = EntryStore::NumberOf(this);
  const TextRun& run = *std::prev(std::upper_bound(
      storage.runs.begin(), storage.runs.end(), number,
      [](uint32_t wanted, const TextRun& candidate) { return wanted < candidate.first; }));
  const uint32_t local = number - run.first;
  const char* in = run.texts.data() + run.restarts[local / kRunEntries];
  Texts texts;
  for (uint32_t i = local - local % kRunEntries; i <= local; ++i) {
    const uint64_t shared = i % kRunEntries == 0 ? 0 : TakeNumber(in);
    const uint64_t header = TakeNumber(in);
    texts.verbatim_digest = (header & kVerbatimDigest) != 0;
    const uint64_t sha1_length = texts.verbatim_digest ? TakeNumber(in) : 0;
    const uint64_t extra_length = (header & kHasExtra) != 0 ? TakeNumber(in) : 0;
    texts.name.resize(static_cast<size_t>(shared));
    texts.name.append(in, static_cast<size_t>(header >> 2));
    in += header >> 2;
    texts.sha1 = {in, static_cast<size_t>(sha1_length)};
    in += sha1_length;
    texts.extra = {in, static_cast<size_t>(extra_length)};
    in += extra_length;
  }
  return texts;
}

std::string TMwdbEntry::Name() const { return ReadTexts().name; }

std::string TMwdbEntry::Extra() const { return std::string(ReadTexts().extra); }

bool TMwdbEntry::IsFalsePositive() const {
  const std::string name = Name();
  return !name.empty() && name.front() == '[';
}

std::string TMwdbEntry::Sha1() const {
  const Texts texts = ReadTexts();
  if (texts.verbatim_digest) return std::string(texts.sha1);
  return HexEncode(digest_);
}

bool TMwdbEntry::HasDigest(std::string_view text, const uint8_t* digest) const {
  // A digest text kept verbatim leaves the binary digest all zero; only then are the texts read.
  static constexpr uint8_t kZero[sizeof digest_] = {};
  if (std::memcmp(digest_, kZero, sizeof digest_) == 0) {
    const Texts texts = ReadTexts();
    if (texts.verbatim_digest) return texts.sha1 == text;
  }
  return digest != nullptr && std::memcmp(digest_, digest, sizeof digest_) == 0;
}

// Visits the bucket's entries in file order: those of its slot with its key.
template <class Visit>
const TMwdbEntry* TMwdbBucket::Walk(Visit&& visit) const {
  const auto* first = static_cast<const TMwdbEntry*>(this);
  const TMwdbIndex::Storage& storage = TMwdbIndex::Storage::Of(first);
  for (const uint32_t number : storage.Slot(HashOf(*first))) {
    const TMwdbEntry& entry = storage.entries[number];
    if (entry.SameKey(*first) && visit(entry)) return &entry;
  }
  return nullptr;
}

int32_t TMwdbBucket::Count() const {
  int32_t count = 0;
  Walk([&count](const TMwdbEntry&) {
    ++count;
    return false;
  });
  return count;
}

const TMwdbEntry& TMwdbBucket::EntryAt(int32_t index) const {
  return *Walk([&index](const TMwdbEntry&) { return index-- == 0; });
}

const TMwdbEntry* TMwdbBucket::FindBySha1(std::string_view sha1) const {
  uint8_t digest[20];
  const uint8_t* binary = HexDecodeLower(sha1, digest) ? digest : nullptr;
  return Walk([&](const TMwdbEntry& entry) { return entry.HasDigest(sha1, binary); });
}

const TMwdbEntry* TMwdbBucket::FindExact(std::string_view sha1) const {
  uint8_t digest[20];
  const uint8_t* binary = HexDecodeLower(sha1, digest) ? digest : nullptr;
  return Walk([&](const TMwdbEntry& entry) {
    return entry.HasDigest(sha1, binary) && !entry.IsFalsePositive();
  });
}

const TMwdbEntry* TMwdbBucket::FirstDetection() const {
  return Walk([](const TMwdbEntry& entry) { return !entry.IsFalsePositive(); });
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
  storage_->pending.Add(name, size, prefix, head_hash, tail_hash, sha1, extra);
  storage_->sealed.store(false, std::memory_order_relaxed);
  ++count_;
}

void TMwdbIndex::Append(EntryBatch& batch) {
  count_ += static_cast<int32_t>(batch.Count());
  storage_->FlushPending();
  storage_->AppendBatch(batch);
}

void TMwdbIndex::Seal(unsigned threads) const {
  Storage& storage = *storage_;
  if (storage.sealed.load(std::memory_order_acquire)) return;
  std::lock_guard guard(storage.seal_lock);
  if (storage.sealed.load(std::memory_order_relaxed)) return;
  storage.FlushPending();
  storage.Index(threads);
  storage.sealed.store(true, std::memory_order_release);
}

const TMwdbBucket* TMwdbIndex::FindBucket(uint32_t prefix, int64_t size, uint64_t head_hash,
                                          uint64_t tail_hash) const {
  Seal();
  return storage_->FindFirst(KeyValues{prefix, size, head_hash, tail_hash});
}

void TMwdbIndex::BuildLooseIndex() {
  Seal();
  Storage& storage = *storage_;
  if (storage.loose_built) return;
  storage.loose_built = true;

  // All entries of a bucket share size and prefix, so whole buckets join a loose group: first
  // count the groups' entries in bucket order, then lay the entries out group by group. A
  // bucket's first entry is the first of its entries in file order.
  std::vector<std::pair<const TMwdbBucket*, uint32_t>> bucket_groups;
  for (uint32_t number = 0; number < storage.entries.size(); ++number) {
    const TMwdbEntry& entry = storage.entries[number];
    if (storage.FindFirst(entry) != &entry) continue;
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
    bucket->Walk([&, group = group](const TMwdbEntry& entry) {
      storage.loose_entries[storage.loose_groups[group].first + filled[group]++] = &entry;
      return false;
    });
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

namespace {

template <typename T>
void SortUnique(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

// Sorted arrays: one allocation each, and a lookup that touches a few cache lines even for a
// million entries.
void TMwdbIndex::BuildMemberSets() {
  Seal();
  Storage& storage = *storage_;
  if (!storage.sizes.empty()) return;
  storage.sizes.reserve(storage.entries.size());
  storage.heads.reserve(storage.entries.size());
  for (uint32_t number = 0; number < storage.entries.size(); ++number) {
    const TMwdbEntry& entry = storage.entries[number];
    storage.sizes.push_back(entry.size_);
    storage.heads.emplace_back(entry.prefix_, entry.head_hash_);
  }
  SortUnique(storage.sizes);
  SortUnique(storage.heads);
}

bool TMwdbIndex::HasSize(int64_t size) const {
  const std::vector<int64_t>& sizes = storage_->sizes;
  return std::binary_search(sizes.begin(), sizes.end(), size);
}

int64_t TMwdbIndex::LargestSize() const {
  const std::vector<int64_t>& sizes = storage_->sizes;
  return sizes.empty() ? -1 : sizes.back();
}

bool TMwdbIndex::HasHead(uint32_t prefix, uint64_t head_hash) const {
  const auto& heads = storage_->heads;
  return std::binary_search(heads.begin(), heads.end(), std::pair{prefix, head_hash});
}

bool TMwdbIndex::HasPrefix(uint32_t prefix) const {
  const auto& heads = storage_->heads;
  const auto found = std::lower_bound(heads.begin(), heads.end(), std::pair{prefix, uint64_t{0}});
  return found != heads.end() && found->first == prefix;
}

bool TMwdbIndex::WriteImage(const std::function<bool(std::string_view)>& write) const {
  Seal();
  return storage_->WriteImage(write);
}

bool TMwdbIndex::ReadImage(ImageSource& source, uint64_t image_bytes) {
  Clear();
  if (!storage_->ReadImage(source, image_bytes)) {
    Clear();
    return false;
  }
  count_ = static_cast<int32_t>(storage_->entries.size());
  return true;
}

void TMwdbIndex::Clear() {
  storage_ = std::make_unique<Storage>();
  count_ = 0;
}
