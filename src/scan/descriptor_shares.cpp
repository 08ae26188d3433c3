#include "scan/descriptor_shares.h"

#include <algorithm>

namespace {

// What the libraries and the run's own set-up may still open.
constexpr int64_t kMargin = 8;
// A worker's ring, and the most it holds otherwise: the plain way's lookup and file, or an
// action's directory, file, quarantine and copy.
constexpr int64_t kPerWorker = 6;
// Past the open listings the walk holds the next level while it releases the outermost, a path
// longer than one system call takes a piece of it, and each of the four read-ahead threads holds
// one listing.
constexpr int64_t kWalkerExtra = 2 + 4;
constexpr int64_t kMostListings = 16;
constexpr int64_t kMostInFlight = 512;
constexpr int64_t kMostDepth = 64;
// A ring that cannot keep two files in flight saves nothing over the plain way.
constexpr int64_t kLeastDepth = 2;

}  // namespace

DescriptorShares ShareDescriptors(int64_t free_descriptors, int32_t workers) {
  const int64_t count = std::max<int32_t>(workers, 1);
  const int64_t rest = free_descriptors - kMargin - count * kPerWorker;
  DescriptorShares shares;
  const int64_t listings = std::clamp<int64_t>(rest / 4, 1, kMostListings);
  shares.open_listings = static_cast<int32_t>(listings);
  const int64_t depth = std::min((rest - listings - kWalkerExtra) / count,
                                 std::clamp<int64_t>(kMostInFlight / count, 4, kMostDepth));
  shares.ring_depth = depth < kLeastDepth ? 0 : static_cast<int32_t>(depth);
  const int64_t for_files = free_descriptors - kMargin - listings - kWalkerExtra;
  shares.file_workers = static_cast<int32_t>(std::clamp<int64_t>(for_files / kPerWorker, 1, count));
  return shares;
}
