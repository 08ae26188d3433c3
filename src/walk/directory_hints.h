#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

/// The directories the walk has just listed ahead of itself, for the read-ahead to warm: a
/// fixed number of fixed-size slots, newest out first (the walk goes depth first, so the
/// newest are the nearest ahead of it). When full, a new hint takes the oldest one's slot; a
/// path too long for a slot is not taken. Hints are only hints: losing one costs nothing but
/// its head start. Not thread-safe.
class DirectoryHints {
 public:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kPathBytes = 1024;

  DirectoryHints();

  /// Keeps directory followed by name, on device; false when the path does not fit a slot.
  bool Push(std::string_view directory, std::string_view name, uint64_t device);
  /// Takes the newest hint into path (whose capacity, once kPathBytes, is never outgrown) and
  /// device; false when there is none.
  bool Pop(std::string& path, uint64_t& device);
  bool Empty() const { return count_ == 0; }

 private:
  struct Slot {
    uint64_t device;
    size_t length;
    char path[kPathBytes];
  };
  std::unique_ptr<Slot[]> slots_;
  size_t newest_ = 0;
  size_t count_ = 0;
};
