/*
 * Windows-only quarantine tests that run QuarantineAction on real files. A fixture makes a random
 * temporary root with a "q" quarantine directory and points the global Settings at it. Act sets
 * the action, runs it with the signature "Demo.Agent/X" and returns whatever it printed. Identity
 * reads a file's identity through a handle opened for reading, the same way the worker does. The
 * tests check numbered free names, that a move is a true rename, that nothing happens when the
 * scanned path has been swapped, and that a move across volumes falls back to copy and delete.
 */
#include "scan/quarantine.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "app/settings.h"

namespace fs = std::filesystem;

namespace {

// SourceName also cuts at ':', so "C:setup.exe" yields "setup.exe" and mixed separators still cut
// at the last one.
TEST(QuarantineNameTest, SourceNameIsAlsoCutAfterADriveColon) {
  struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\dl\\setup.exe", "setup.exe"},
      {"C:setup.exe", "setup.exe"},
      {"Z:/tmp\\odd.bin", "odd.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceName(c.path), c.expected) << c.path;
}

// A fresh directory with real files; what the worker saw of a file is taken as it takes it,
// from a handle opened for reading.
class QuarantineActionTest : public testing::Test {
 protected:
  // Settings is global, so it is rebuilt for each test. ShowErrors is on so that failures print
  // the lines the tests compare against.
  void SetUp() override {
    root_ = MakeTempDirectory(fs::temp_directory_path());
    quarantine_ = root_ / "q";
    fs::create_directory(quarantine_);
    Settings = RunSettings{};
    Settings.QuarantineDir = quarantine_.string();
    Settings.ShowErrors = true;
  }
  // Resetting Settings keeps one test's values from leaking into the next. The error_code form
  // lets cleanup fail without throwing.
  void TearDown() override {
    Settings = RunSettings{};
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // create_directory returns false when the name already exists, so the loop retries with a new
  // random number and never reuses another run's directory.
  static fs::path MakeTempDirectory(const fs::path& under) {
    std::random_device random;
    for (;;) {
      const fs::path path = under / ("quarantine_test_" + std::to_string(random()));
      if (fs::create_directory(path)) return path;
    }
  }

  std::string MakeFile(const fs::path& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Gives a default FileIdentity when the file cannot be opened, so a missing file never matches a
  // scanned one.
  static FileIdentity Identity(const std::string& path) {
    ReadOnlyFile file;
    FileStatus status;
    return file.Open(path) && file.Status(status) ? status.identity : FileIdentity{};
  }

  // An empty result means the action printed nothing, which is how these tests express success.
  std::string Act(Action action, const std::string& path, const FileIdentity& identity) {
    Settings.Act = action;
    testing::internal::CaptureStdout();
    QuarantineAction(path, identity, "Demo.Agent/X", false, counters_);
    return testing::internal::GetCapturedStdout();
  }

  // A missing file yields "", because the failed stream reads as already at its end.
  static std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  fs::path quarantine_;
  // The counters accumulate across every Act call in a test unless reassigned.
  ScanCounters counters_;
};

// The copy takes "_1" because "earlier" holds the plain name. The later move takes "_2" because
// the copy now holds "_1". An equal identity afterwards shows the file was renamed rather than
// copied.
TEST_F(QuarantineActionTest, ActsOnTheScannedFileThroughItsHandle) {
  const std::string file = MakeFile("a\\setup.exe", "payload");
  MakeFile("q\\Demo.Agent_X.setup.exe", "earlier");
  const FileIdentity scanned = Identity(file);

  EXPECT_EQ(Act(Action::ActionCopy, file, scanned), "");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_1.exe"), "payload");
  EXPECT_EQ(Act(Action::ActionMove, file, scanned), "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "earlier");
  const std::string moved = (quarantine_ / "Demo.Agent_X.setup_2.exe").string();
  EXPECT_EQ(Identity(moved), scanned) << "a rename, not a copy";

  EXPECT_EQ(Act(Action::ActionDelete, moved, scanned), "");
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(counters_.Copied + counters_.Moved + counters_.Deleted, 3);
  EXPECT_EQ(counters_.Errors, 0);
}

// Between the scan and the action the file is replaced, or its directory is swapped for one
// that holds a file of the same name: neither file may be touched.
TEST_F(QuarantineActionTest, ActsOnNothingWhenThePathNoLongerLeadsToTheScannedFile) {
  // The expected failure lines end in "\r\n", the Windows line end.
  const std::string path = (root_ / "a" / "setup.exe").string();
  const std::string target = (quarantine_ / "Demo.Agent_X.setup.exe").string();
  const struct {
    Action action;
    std::string line;
  } actions[] = {
      {Action::ActionDelete, "  [!] delete failed: " + path + "\r\n"},
      {Action::ActionCopy, "  [!] copy failed: " + path + " -> " + target + "\r\n"},
      {Action::ActionMove, "  [!] move failed: " + path + " -> " + target + "\r\n"},
  };
  // The first swap replaces the file; the second moves its directory aside and puts another
  // directory with a same-named file in its place.
  const std::function<void()> swaps[] = {
      [&] { fs::rename(MakeFile("a\\replacement", "someone else's"), path); },
      [&] {
        fs::rename(root_ / "a", root_ / "a.scanned");
        MakeFile("system\\setup.exe", "someone else's");
        fs::rename(root_ / "system", root_ / "a");
      },
  };
  // Both swaps are tried with each of the three actions, six runs in all. Each run rebuilds "a",
  // takes the identity, swaps, and only then resets the counters.
  for (const auto& swap : swaps) {
    for (const auto& c : actions) {
      fs::remove_all(root_ / "a");
      fs::remove_all(root_ / "a.scanned");
      const FileIdentity scanned = Identity(MakeFile("a\\setup.exe", "payload"));
      swap();
      counters_ = ScanCounters{};
      EXPECT_EQ(Act(c.action, path, scanned), c.line);
      EXPECT_EQ(counters_.Errors, 1) << c.line;
      EXPECT_EQ(counters_.Copied + counters_.Moved + counters_.Deleted, 0) << c.line;
      // The path now leads to the other file, which must come through unchanged.
      EXPECT_EQ(Content(path), "someone else's") << c.line;
      EXPECT_TRUE(fs::is_empty(quarantine_)) << c.line;
    }
  }
  // After the final run the scanned file is still intact in the moved-aside directory.
  EXPECT_EQ(Content(root_ / "a.scanned" / "setup.exe"), "payload");
}

// Wine shows the Linux /dev/shm, another file system, as a volume of its own.
TEST_F(QuarantineActionTest, MoveToAnotherVolumeCopiesThenRemovesTheSource) {
  // Only present where Wine maps the Linux root to Z:. Elsewhere the test is skipped.
  const fs::path other_volume = "Z:\\dev\\shm";
  std::error_code error;
  if (!fs::is_directory(other_volume, error)) {
    GTEST_SKIP() << "no second volume at " << other_volume.string();
  }
  const fs::path elsewhere = MakeTempDirectory(other_volume);
  const std::string file = (elsewhere / "setup.exe").string();
  std::ofstream(file, std::ios::binary) << "payload";
  const FileIdentity scanned = Identity(file);
  // The second volume is judged by the device part of the identity, compared with a file made
  // under the temporary root.
  const bool same_volume = scanned.device == Identity(MakeFile("here", "")).device;
  const std::string printed = same_volume ? "" : Act(Action::ActionMove, file, scanned);
  const bool source_left = fs::exists(file);
  // The directory on the other volume is removed before any skip, so no run leaves files there.
  fs::remove_all(elsewhere);
  if (same_volume) GTEST_SKIP() << other_volume.string() << " is on the same volume";

  EXPECT_EQ(printed, "");
  EXPECT_EQ(counters_.Moved, 1);
  EXPECT_EQ(counters_.Errors, 0);
  // Crossing volumes turns the move into copy then delete, so the source must be gone and Moved
  // still counts one.
  EXPECT_FALSE(source_left);
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "payload");
}

}  // namespace
