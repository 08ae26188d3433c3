/*
 * A fixed ring of kSlots slots used as a stack: Push advances newest_ and writes there, and Pop
 * reads newest_ and steps it back.
 */
#include "walk/directory_hints.h"

#include <algorithm>

// Not cleared: a slot is written before it is read, and pages never written cost no memory.
DirectoryHints::DirectoryHints() : slots_(std::make_unique_for_overwrite<Slot[]>(kSlots)) {}

bool DirectoryHints::Push(std::string_view directory, std::string_view name, uint64_t device) {
  if (directory.size() + name.size() > kPathBytes) return false;
  newest_ = (newest_ + 1) % kSlots;
  // Once full, the advanced index is the oldest hint's slot, which is then overwritten.
  count_ = std::min(count_ + 1, kSlots);
  Slot& slot = slots_[newest_];
  slot.device = device;
  slot.length = directory.size() + name.size();
  std::copy(name.begin(), name.end(), std::copy(directory.begin(), directory.end(), slot.path));
  return true;
}

bool DirectoryHints::Pop(std::string& path, uint64_t& device) {
  if (count_ == 0) return false;
  const Slot& slot = slots_[newest_];
  path.assign(slot.path, slot.length);
  device = slot.device;
  // Adding kSlots keeps the unsigned step back from wrapping below zero, so 0 goes to 255.
  newest_ = (newest_ + kSlots - 1) % kSlots;
  --count_;
  return true;
}
