#include "scan/deferred_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The bytes bound holds however many files are leased; a file that does not fit is refused, not
// waited for.
TEST(DeferredFilesTest, RefusesWhatExceedsItsBytes) {
  DeferredFiles deferred(1h, 3 * (100 + sizeof(TMwdbStringQueue::QueuedPath)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(deferred.Put(std::string(100, 'a'), EntryType::Regular));
  EXPECT_FALSE(deferred.Put("b", EntryType::Regular));
  EXPECT_EQ(deferred.TakeAll().size(), 3u);
  EXPECT_TRUE(deferred.Empty());
  EXPECT_TRUE(deferred.Put("b", EntryType::GuardedRegular));
}

// The walk's finds move the deadline; the retries' do not, and none is taken after it: a holder
// that takes its lease again cannot keep the run waiting.
TEST(DeferredFilesTest, OneDeadlineFromTheLastFileFoundDuringTheWalk) {
  DeferredFiles deferred(50ms, 1 << 20);
  ASSERT_TRUE(deferred.Put("first", EntryType::Regular));
  const auto first = deferred.Deadline();
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(deferred.Put("second", EntryType::Regular));
  const auto deadline = deferred.Deadline();
  EXPECT_GT(deadline, first);
  const auto taken = deferred.TakeAll();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].path, "first");
  EXPECT_TRUE(deferred.Put("first", EntryType::Regular));
  EXPECT_EQ(deferred.Deadline(), deadline);
  deferred.TakeAll();
  std::this_thread::sleep_until(deadline);
  EXPECT_FALSE(deferred.Put("first", EntryType::Regular));
}

}  // namespace
