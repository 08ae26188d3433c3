/*
 * Formats and prints the end-of-run statistics block. Counts are grouped by FormatCount, bytes are
 * shown as megabytes from FormatMegabytes, and time is shown as hours, minutes and seconds from
 * FormatElapsed.
 */
#include "app/statistics.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "console/console.h"
#include "core/text.h"

namespace {

void PrintCount(std::string_view label, int64_t count) {
  PrintLine(std::string(label) + FormatCount(count));
}

// Zero and negative counts print no line, so the action and error lines appear only when something
// happened.
void PrintCountIfAny(std::string_view label, int32_t count) {
  if (count > 0) PrintCount(label, count);
}

}  // namespace

void PrintStatistics(const ScanCounters& totals, double elapsed_seconds) {
  PrintLine("");
  PrintLine("-------==| Statistics |==-------");
  PrintCount("Files scanned      : ", totals.FilesScanned);
  PrintLine("Bytes scanned      : " + FormatMegabytes(totals.BytesScanned) + " MB");
  PrintCount("Exact matches      : ", totals.ExactMatches);
  PrintCount("Variants           : ", totals.Variants);
  // Summed in 64 bits so that two large 32-bit counts cannot overflow.
  PrintCount("Total found        : ", int64_t{totals.ExactMatches} + totals.Variants);
  PrintCountIfAny("Deleted            : ", totals.Deleted);
  PrintCountIfAny("Copied             : ", totals.Copied);
  PrintCountIfAny("Moved              : ", totals.Moved);
  PrintCountIfAny("Errors             : ", totals.Errors);
  PrintLine("Elapsed time       : " + FormatElapsed(elapsed_seconds));
  if (LogOpen()) {
    // Straight to the console: the log must not name itself.
    WriteDirect("");
    WriteDirect("Log written to: " + LogFileName());
  }
}

std::string FormatMegabytes(int64_t bytes) {
  // Single precision on purpose: large totals lose their low bits exactly as users know them.
  const float megabytes = static_cast<float>(bytes) * 9.5367431640625e-07f;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(megabytes));
  return text;
}

std::string FormatElapsed(double seconds) {
  // nearbyint rounds in the current rounding mode, by default half to even: 2.5 gives 2, and
  // 3599.5 gives 3600, printed as 01:00:00.
  const int32_t total = static_cast<int32_t>(std::nearbyint(seconds));
  char text[48];
  // Hours are not taken modulo 24, and %.2d only pads to two digits, so 360000 seconds print as
  // 100:00:00.
  std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", total / 3600, total % 3600 / 60, total % 60);
  return text;
}
