#include "mwdb/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that was not blocked to have finished its call.
constexpr auto kSettle = 50ms;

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
    TMwdbStringQueue queue(capacity);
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
  TMwdbStringQueue queue(2);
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
  TMwdbStringQueue queue(4);
  const EntryType types[] = {EntryType::Regular, EntryType::Unresolved, EntryType::Special,
                             EntryType::Regular};
  for (int i = 0; i < 4; ++i) queue.Push(std::string(1, static_cast<char>('a' + i)), types[i]);
  std::vector<TMwdbStringQueue::QueuedPath> taken;
  {
    BackgroundPush push(queue, "e");
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(push.done);
    queue.PopAvailable(taken, 3);
    ASSERT_EQ(taken.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(taken[i].path, std::string(1, static_cast<char>('a' + i)));
      EXPECT_EQ(taken[i].type, types[i]);
    }
  }
  queue.PopAvailable(taken, 10);
  queue.PopAvailable(taken, 10);  // open and empty: returns at once
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(taken[3].path, "d");
  EXPECT_EQ(taken[4].path, "e");
}

TEST(QueueTest, CloseAndCancelReleaseAWaitingPushWithoutAddingItsPath) {
  for (bool cancel : {false, true}) {
    TMwdbStringQueue queue(1);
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
  TMwdbStringQueue queue(4);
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
  TMwdbStringQueue queue(0);
  queue.Push("a", EntryType::Regular);
  queue.Push("b", EntryType::Regular);
  queue.Cancel();
  queue.Close();
  std::string path = "stale";
  EntryType type;
  EXPECT_FALSE(queue.Pop(path, type));
  EXPECT_EQ(path, "");
}

TEST(QueueTest, SeveralPoppersGetEachPathExactlyOnceInOrder) {
  constexpr int kPaths = 20000;
  TMwdbStringQueue queue(16);
  std::vector<std::vector<int>> taken(4);
  std::vector<std::thread> poppers;
  for (auto& mine : taken) {
    poppers.emplace_back([&queue, &mine] {
      std::string path;
      EntryType type;
      while (queue.Pop(path, type)) mine.push_back(std::stoi(path));
    });
  }
  for (int i = 0; i < kPaths; ++i) queue.Push(std::to_string(i), EntryType::Regular);
  queue.Close();
  for (std::thread& popper : poppers) popper.join();

  std::vector<int> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kPaths));
  for (int i = 0; i < kPaths; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
