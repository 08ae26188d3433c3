#include "scan/descriptor_shares.h"

#include <gtest/gtest.h>

namespace {

// What a worker holds besides its files in flight (its ring, the plain way's file or an action's
// files), and what the walk holds besides its open listings, at the most.
constexpr int64_t kWorkerHolds = 6;
constexpr int64_t kWalkHolds = 2 + 4;  // with the read-ahead's
// What the shares leave free for the libraries and the run's own set-up, which open a few
// descriptors while the scan holds all of its shares (the lease-break setting, the ring probe).
constexpr int64_t kLeftFree = 8;

TEST(DescriptorSharesTest, WhatIsSharedOutFitsTheFreeDescriptors) {
  struct Case {
    int64_t free;
    int32_t workers;
  };
  for (const Case& c : {Case{61, 2}, Case{61, 8}, Case{253, 8}, Case{1021, 2}, Case{1021, 64},
                        Case{125, 16}, Case{40, 1}}) {
    const DescriptorShares shares = ShareDescriptors(c.free, c.workers);
    const int64_t held =
        c.workers * (shares.ring_depth + kWorkerHolds) + shares.open_listings + kWalkHolds;
    if (shares.ring_depth > 0) {
      EXPECT_LE(held, c.free) << c.free << " free, " << c.workers << " workers";
      EXPECT_EQ(shares.file_workers, c.workers);
    }
    // On the plain way, only as many workers hold files at once as their descriptors allow.
    EXPECT_LE(shares.file_workers * kWorkerHolds + shares.open_listings + kWalkHolds, c.free);
    EXPECT_GE(shares.open_listings, 1);
  }
}

// Every limit from none to plenty, by one descriptor: each share, together with what is left
// free, fits; and no ring ever gets a single file in flight, which would cost a ring's descriptor
// and its set-up and save nothing over the plain way.
TEST(DescriptorSharesTest, EveryLimitLeavesTheMarginAndNoRingOfOne) {
  for (int32_t workers : {1, 2, 3, 8, 64}) {
    bool ring_given = false;
    for (int64_t free = 0; free <= 2048; ++free) {
      const DescriptorShares shares = ShareDescriptors(free, workers);
      SCOPED_TRACE(testing::Message() << free << " free, " << workers << " workers");
      EXPECT_NE(shares.ring_depth, 1);
      ring_given = ring_given || shares.ring_depth > 0;
      const int64_t walk = shares.open_listings + kWalkHolds + kLeftFree;
      if (shares.ring_depth > 0) {
        EXPECT_LE(workers * (shares.ring_depth + kWorkerHolds) + walk, free);
      } else if (free - walk >= kWorkerHolds) {
        EXPECT_LE(shares.file_workers * kWorkerHolds + walk, free);
      }
    }
    EXPECT_TRUE(ring_given) << workers << " workers";
  }
}

TEST(DescriptorSharesTest, ALimitThatLeavesRoomKeepsTheFullDepths) {
  EXPECT_EQ(ShareDescriptors(int64_t{1} << 20, 2).ring_depth, 64);
  EXPECT_EQ(ShareDescriptors(int64_t{1} << 20, 64).ring_depth, 8);
  EXPECT_EQ(ShareDescriptors(int64_t{1} << 20, 2).open_listings, 16);
  // 64 descriptors, three of them the standard streams and one the log.
  EXPECT_GE(ShareDescriptors(60, 2).ring_depth, 8);
  EXPECT_GE(ShareDescriptors(252, 8).ring_depth, 16);
}

TEST(DescriptorSharesTest, TooFewForARingSendTheWorkersThePlainWay) {
  for (int64_t free : {int64_t{-5}, int64_t{0}, int64_t{20}, int64_t{60}}) {
    const DescriptorShares shares = ShareDescriptors(free, 64);
    EXPECT_EQ(shares.ring_depth, 0) << free;
    EXPECT_EQ(shares.open_listings, 1) << free;
    EXPECT_GE(shares.file_workers, 1) << free;
  }
}

}  // namespace
