/*
 * Checks the hint stack's newest-first order with devices, its dropping of the oldest when full,
 * and its refusal of over-long paths.
 */
#include "walk/directory_hints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pops until empty, so the vector holds the hints newest first.
std::vector<std::string> Drain(DirectoryHints& hints) {
  std::vector<std::string> paths;
  std::string path;
  uint64_t device = 0;
  while (hints.Pop(path, device)) paths.push_back(path);
  return paths;
}

TEST(DirectoryHintsTest, NewestComeOutFirstWithTheirDevice) {
  DirectoryHints hints;
  EXPECT_TRUE(hints.Push("/t/", "a", 1));
  EXPECT_TRUE(hints.Push("/t/", "b", 2));
  std::string path;
  uint64_t device = 0;
  ASSERT_TRUE(hints.Pop(path, device));
  EXPECT_EQ(path, "/t/b");
  EXPECT_EQ(device, 2u);
  ASSERT_TRUE(hints.Pop(path, device));
  EXPECT_EQ(path, "/t/a");
  EXPECT_EQ(device, 1u);
  EXPECT_FALSE(hints.Pop(path, device));
  EXPECT_TRUE(hints.Empty());
}

// A walk that lists far more directories than the slots keeps the newest, in fixed memory.
TEST(DirectoryHintsTest, WhenFullTheOldestAreDropped) {
  DirectoryHints hints;
  // 775 pushes: the 256 kept are 519 through 774, newest first.
  const size_t pushed = DirectoryHints::kSlots * 3 + 7;
  for (size_t i = 0; i < pushed; ++i) ASSERT_TRUE(hints.Push("/", std::to_string(i), 0));
  const std::vector<std::string> paths = Drain(hints);
  ASSERT_EQ(paths.size(), DirectoryHints::kSlots);
  EXPECT_EQ(paths.front(), "/" + std::to_string(pushed - 1));
  EXPECT_EQ(paths.back(), "/" + std::to_string(pushed - DirectoryHints::kSlots));
}

// A path of hostile length is not taken, and takes no slot from the others.
TEST(DirectoryHintsTest, PathsLongerThanASlotAreNotTaken) {
  DirectoryHints hints;
  // 1023 bytes plus a one-letter name make exactly kPathBytes, which fits; a two-letter name makes
  // 1025.
  const std::string directory(DirectoryHints::kPathBytes - 1, 'd');
  EXPECT_TRUE(hints.Push(directory, "n", 0));
  EXPECT_FALSE(hints.Push(directory, "nn", 0));
  EXPECT_FALSE(hints.Push(std::string(1 << 20, 'x'), "n", 0));
  const std::vector<std::string> paths = Drain(hints);
  // The refused pushes changed no index or count, so only the fitting hint comes out.
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths.front(), directory + "n");
}

}  // namespace
