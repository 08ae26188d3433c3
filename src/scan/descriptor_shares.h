#pragma once

#include <cstdint>

/// What the scan may keep open at once, out of the descriptors free when it starts.
struct DescriptorShares {
  /// Files each worker keeps in flight on the batched path; 0 sends the workers the plain way.
  int32_t ring_depth = 0;
  /// Directory listings the walk keeps open (at least one).
  int32_t open_listings = 1;
  /// Workers that may hold files at once (at least one): all of them unless the limit is too
  /// low for each to hold what the plain way and an action open.
  int32_t file_workers = 1;
};

/// Shares free_descriptors out among the walk and workers: each worker first gets what the plain
/// way and a quarantine action hold, the walk up to 16 listings (besides its read-ahead's), the
/// rings what is left (up to 64 files a worker and about 512 in all), so that the scan never runs
/// out of descriptors itself.
DescriptorShares ShareDescriptors(int64_t free_descriptors, int32_t workers);
