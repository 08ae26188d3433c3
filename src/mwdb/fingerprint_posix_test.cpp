#include "mwdb/fingerprint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/test_util.h"

namespace {

// A named pipe without a writer opens at once and gives nothing: no fingerprint, no digest.
TEST(FingerprintPosixTest, NamedPipeGivesNothing) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  FileFingerprint fingerprint{7, 7, 7, 7, true};
  EXPECT_FALSE(ComputeFingerprint(dir.Path("fifo"), fingerprint));
  EXPECT_EQ(fingerprint.Size, 0);
  EXPECT_FALSE(fingerprint.Valid);
  EXPECT_EQ(FileSha1Hex(dir.Path("fifo")), "");
}

}  // namespace
