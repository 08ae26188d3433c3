#pragma once

#include <cstdint>

/// One worker's counts; summed by the main thread after joining the worker.
struct ScanCounters {
  int32_t FilesScanned = 0;
  int64_t BytesScanned = 0;
  int32_t ExactMatches = 0;
  int32_t Variants = 0;
  int32_t PrekeyHits = 0;
  int32_t Deleted = 0;
  int32_t Copied = 0;
  int32_t Moved = 0;
  int32_t Errors = 0;
};
