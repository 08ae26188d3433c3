#include "mwdb/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that was not blocked to have finished its call.
constexpr auto kSettle = 50ms;

constexpr size_t kAnyBytes = std::numeric_limits<size_t>::max();

std::vector<std::string> Drain(TMwdbStringQueue& queue) {
  std::vector<std::string> paths;
  std::string path;
  EntryType type;
  while (queue.Pop(path, type)) paths.push_back(path);
  EXPECT_EQ(path, "");
  return paths;
}

// Pushes path on its own thread; done tells when Push has returned.
struct BackgroundPush {
  BackgroundPush(TMwdbStringQueue& queue, std::string path)
      : thread([&queue, this, path] {
          queue.Push(path, EntryType::Regular);
          done = true;
        }) {}
  ~BackgroundPush() { thread.join(); }
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST(QueueTest, FirstInFirstOutWithDuplicatesAndNoLimit) {
  for (int32_t capacity : {0, -1}) {
    TMwdbStringQueue queue(capacity, 0);
    for (int i = 0; i < 10000; ++i) {
      queue.Push(i % 2 ? "dup" : std::to_string(i),
                 i % 2 ? EntryType::Special : EntryType::Regular);
    }
    queue.Close();
    std::vector<std::string> paths;
    std::string path;
    EntryType type;
    while (queue.Pop(path, type)) {
      EXPECT_EQ(type, paths.size() % 2 ? EntryType::Special : EntryType::Regular) << path;
      paths.push_back(path);
    }
    ASSERT_EQ(paths.size(), 10000u);
    EXPECT_EQ(paths[0], "0");
    EXPECT_EQ(paths[1], "dup");
    EXPECT_EQ(paths[9998], "9998");
  }
}

TEST(QueueTest, FullQueueMakesPushWaitUntilAPop) {
  TMwdbStringQueue queue(2, 0);
  queue.Push("a", EntryType::Regular);
  queue.Push("b", EntryType::Regular);
  {
    BackgroundPush push(queue, "c");
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(push.done);
    std::string path;
    EntryType type;
    ASSERT_TRUE(queue.Pop(path, type));
    EXPECT_EQ(path, "a");
  }
  queue.Close();
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"b", "c"}));
}

// A batching worker takes what is there, in order with the types, without waiting, and a walker
// held up by a full queue goes on once enough is taken.
TEST(QueueTest, PopAvailableTakesUpToMostWithoutWaiting) {
  TMwdbStringQueue queue(4, 0);
  const EntryType types[] = {EntryType::Regular, EntryType::Unresolved, EntryType::Special,
                             EntryType::Regular};
  for (int i = 0; i < 4; ++i) queue.Push(std::string(1, static_cast<char>('a' + i)), types[i]);
  std::vector<TMwdbStringQueue::QueuedPath> taken;
  {
    BackgroundPush push(queue, "e");
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(push.done);
    queue.PopAvailable(taken, 3, kAnyBytes);
    ASSERT_EQ(taken.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(taken[i].path, std::string(1, static_cast<char>('a' + i)));
      EXPECT_EQ(taken[i].type, types[i]);
    }
  }
  queue.PopAvailable(taken, 10, kAnyBytes);
  queue.PopAvailable(taken, 10, kAnyBytes);  // open and empty: returns at once
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(taken[3].path, "d");
  EXPECT_EQ(taken[4].path, "e");
}

// Paths of any length cost at most the byte bound, but for one longer path, which goes in alone;
// the walker held up by the bytes goes on once a quarter of them is taken.
TEST(QueueTest, ByteBoundMakesPushWaitAndLetsALongerPathInAlone) {
  TMwdbStringQueue queue(100, 40);
  queue.Push(std::string(20, 'a'), EntryType::Regular);
  queue.Push(std::string(15, 'b'), EntryType::Regular);
  std::string path;
  EntryType type;
  {
    BackgroundPush push(queue, std::string(10, 'c'));  // 45 bytes: no room
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(push.done);
    ASSERT_TRUE(queue.Pop(path, type));
    EXPECT_EQ(path, std::string(20, 'a'));
  }
  ASSERT_TRUE(queue.Pop(path, type));
  ASSERT_TRUE(queue.Pop(path, type));
  EXPECT_EQ(path, std::string(10, 'c'));

  queue.Push(std::string(1000, 'L'), EntryType::Regular);  // longer than the bound, queue empty
  {
    BackgroundPush push(queue, "d");
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(push.done);
    ASSERT_TRUE(queue.Pop(path, type));
    EXPECT_EQ(path.size(), 1000u);
  }
  {
    BackgroundPush push(queue, std::string(1000, 'M'));  // behind "d", it waits for it to go
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(push.done);
    ASSERT_TRUE(queue.Pop(path, type));
    EXPECT_EQ(path, "d");
  }
  queue.Close();
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{std::string(1000, 'M')}));
}

// A batching worker takes no more bytes than it is given room for, in order: it stops at the
// first path that does not fit.
TEST(QueueTest, PopAvailableTakesNoMoreThanMostBytes) {
  const struct {
    size_t most_bytes;
    size_t taken;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {7, 2}, {8, 2}, {12, 3}, {kAnyBytes, 3}};
  for (const auto& c : cases) {
    TMwdbStringQueue queue(0, 0);
    for (const char* path : {"aaa", "bbbb", "ccccc"}) queue.Push(path, EntryType::Regular);
    std::vector<TMwdbStringQueue::QueuedPath> taken;
    queue.PopAvailable(taken, 10, c.most_bytes);
    EXPECT_EQ(taken.size(), c.taken) << c.most_bytes;
    queue.Close();
    const std::vector<std::string> all = {"aaa", "bbbb", "ccccc"};
    EXPECT_EQ(Drain(queue), std::vector<std::string>(all.begin() + c.taken, all.end()))
        << c.most_bytes;
  }
}

TEST(QueueTest, CloseAndCancelReleaseAWaitingPushWithoutAddingItsPath) {
  for (bool cancel : {false, true}) {
    TMwdbStringQueue queue(1, 0);
    queue.Push("a", EntryType::Regular);
    {
      BackgroundPush push(queue, "b");
      std::this_thread::sleep_for(kSettle);
      EXPECT_FALSE(push.done);
      cancel ? queue.Cancel() : queue.Close();
    }
    EXPECT_FALSE(queue.Push("after", EntryType::Regular));
    EXPECT_EQ(Drain(queue), cancel ? std::vector<std::string>{} : std::vector<std::string>{"a"});
  }
}

TEST(QueueTest, PopWaitsOnAnOpenEmptyQueue) {
  TMwdbStringQueue queue(4, 0);
  std::string popped = "unset";
  EntryType type;
  std::atomic<bool> done{false};
  std::thread popper([&] {
    EXPECT_TRUE(queue.Pop(popped, type));
    done = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(done);
  queue.Push("x", EntryType::Regular);
  popper.join();
  EXPECT_EQ(popped, "x");

  std::thread closed_popper([&] { EXPECT_FALSE(queue.Pop(popped, type)); });
  std::this_thread::sleep_for(kSettle);
  queue.Close();
  closed_popper.join();
  EXPECT_EQ(popped, "");
}

TEST(QueueTest, CancelDiscardsPendingPathsAndCloseChangesNothingAfterIt) {
  TMwdbStringQueue queue(0, 0);
  queue.Push("a", EntryType::Regular);
  queue.Push("b", EntryType::Regular);
  queue.Cancel();
  queue.Close();
  std::string path = "stale";
  EntryType type;
  EXPECT_FALSE(queue.Pop(path, type));
  EXPECT_EQ(path, "");
}

// One path at a time, and in batches larger than the queue: a batch that waits for room must
// first have woken the workers for what it put in, or walker and workers wait for each other.
TEST(QueueTest, SeveralPoppersGetEachPathExactlyOnceInOrder) {
  constexpr int kPaths = 20000;
  for (size_t batch : {1, 40}) {
    SCOPED_TRACE(testing::Message() << "batch " << batch);
    TMwdbStringQueue queue(16, 0);
    std::vector<std::vector<int>> taken(4);
    std::vector<std::thread> poppers;
    for (auto& mine : taken) {
      poppers.emplace_back([&queue, &mine] {
        std::string path;
        EntryType type;
        while (queue.Pop(path, type)) mine.push_back(std::stoi(path));
      });
    }
    auto pushing = std::async(std::launch::async, [&queue, batch] {
      std::vector<TMwdbStringQueue::QueuedPath> held;
      for (int i = 0; i < kPaths; ++i) {
        if (batch == 1) {
          queue.Push(std::to_string(i), EntryType::Regular);
          continue;
        }
        held.push_back({std::to_string(i), EntryType::Regular});
        if (held.size() == batch || i == kPaths - 1) queue.PushAll(held);
      }
    });
    const bool pushed = pushing.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(pushed) << "the pushes never ended";
    pushed ? queue.Close() : queue.Cancel();
    for (std::thread& popper : poppers) popper.join();
    if (!pushed) continue;

    std::vector<int> all;
    for (const auto& mine : taken) {
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
      all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kPaths));
    for (int i = 0; i < kPaths; ++i) ASSERT_EQ(all[i], i);
  }
}

}  // namespace
