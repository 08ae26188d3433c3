/*
 * Windows-only tests, sharing the QuarantineActionTest fixture. They cover SourceName on
 * drive-letter paths and delete and move on read-only files. They also cover a delete refused
 * because another handle holds the file, and a move to a second volume that has to copy.
 */
#include "act/quarantine.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "act/quarantine_test_fixture.h"

namespace fs = std::filesystem;

namespace {

// A colon ends a component too, so the drive-relative "C:setup.exe" still yields "setup.exe".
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

// On failure ASSERT_TRUE returns only from this helper; the calling test goes on.
void MakeReadOnly(const std::string& path) {
  ASSERT_TRUE(SetFileAttributesW(fs::path(path).c_str(), FILE_ATTRIBUTE_READONLY));
}

// Malware marks itself read-only, and the system refuses to delete such a file as it is.
TEST_F(QuarantineActionTest, ReadOnlyFilesAreDeletedAndMoved) {
  const struct {
    Action action;
    const char* counted;
  } cases[] = {
      {Action::ActionDelete, "Deleted=1 "},
      {Action::ActionMove, "Moved=1 "},
  };
  // The delete pass removes a/setup.exe, so the move pass recreates it and moves it under the
  // plain quarantine name.
  for (const auto& c : cases) {
    const std::string file = MakeFile("a/setup.exe", "payload");
    MakeReadOnly(file);
    counters_ = ScanCounters{};
    EXPECT_EQ(Act(c.action, file), "") << c.counted;
    EXPECT_EQ(NonZero(counters_), c.counted);
    EXPECT_FALSE(fs::exists(file)) << c.counted;
  }
  const fs::path moved = quarantine_ / "Demo.Agent_X.setup.exe";
  EXPECT_EQ(Content(moved), "payload");
  // The moved file keeps its read-only attribute, so it is cleared here to let the file be removed
  // later.
  SetFileAttributesW(moved.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Held open without leave to delete, as a running program holds its own file: the delete is
// refused, and the file stays, counted as an error.
TEST_F(QuarantineActionTest, ADeleteTheSystemRefusesIsAnError) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const FileIdentity scanned = Identity(file);
  // Sharing only reading means the action's open with DELETE access conflicts with this handle, so
  // the delete fails.
  const HANDLE held = CreateFileW(fs::path(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string printed = Act(Action::ActionDelete, file, scanned);
  CloseHandle(held);
  EXPECT_EQ(printed, "  [!] delete failed: " + file + kLineEnd);
  EXPECT_EQ(NonZero(counters_), "Errors=1 ");
  EXPECT_EQ(Content(file), "payload");
}

// Wine shows the Linux /dev/shm, another file system, as a volume of its own.
TEST_F(QuarantineActionTest, MoveToAnotherVolumeCopiesThenRemovesTheReadOnlySource) {
  const fs::path other_volume = "Z:\\dev\\shm";
  std::error_code error;
  if (!fs::is_directory(other_volume, error)) {
    GTEST_SKIP() << "no second volume at " << other_volume.string();
  }
  const TempDir elsewhere(other_volume);
  const std::string file = elsewhere.Path("setup.exe");
  std::ofstream(file, std::ios::binary) << "payload";
  MakeReadOnly(file);
  const FileIdentity scanned = Identity(file);
  // Equal device numbers mean the temporary directory is on the fixture's volume. The move is then
  // skipped, because a plain rename would prove nothing about copying.
  const bool same_volume = scanned.device == Identity(MakeFile("here", "")).device;
  const std::string printed = same_volume ? "" : Act(Action::ActionMove, file, scanned);
  const bool source_left = fs::exists(file);
  if (same_volume) GTEST_SKIP() << other_volume.string() << " is on the same volume";

  EXPECT_EQ(printed, "");
  EXPECT_EQ(counters_.Moved, 1);
  EXPECT_EQ(counters_.Errors, 0);
  EXPECT_FALSE(source_left);
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "payload");
}

}  // namespace
