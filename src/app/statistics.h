#pragma once

#include <cstdint>
#include <string>

#include "core/run_settings.h"
#include "core/scan_counters.h"

/// Prints the statistics block through PrintLine, then, when a log is open, the log's name
/// directly to standard output. Main thread, after every worker has ended.
void PrintStatistics(const ScanCounters& totals, double elapsed_seconds);

/// bytes in megabytes with two decimals, computed in 32-bit floating point ("%.2f").
std::string FormatMegabytes(int64_t bytes);

/// seconds rounded half to even, as "%.2d:%.2d:%.2d" of hours, minutes and seconds.
std::string FormatElapsed(double seconds);
