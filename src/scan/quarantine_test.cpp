#include "scan/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/settings.h"

namespace fs = std::filesystem;

namespace {

TEST(QuarantineNameTest, ReplacesSeparatorsInSignatureOnly) {
  struct {
    const char* signature;
    const char* source;
    bool variant;
    const char* expected;
  } cases[] = {
      {"A/B:C\\D", "x.bin", false, "A_B_C_D.x.bin"},
      {"A/B:C\\D", "x.bin", true, "A_B_C_D.Variant.x.bin"},
      {"Demo.Agent/X", "setup.exe", false, "Demo.Agent_X.setup.exe"},
      {"Demo.Agent/X", "setup.exe", true, "Demo.Agent_X.Variant.setup.exe"},
      {"Big Name.v2", "My File", false, "Big Name.v2.My File"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuarantineName(c.signature, c.source, c.variant), c.expected) << c.signature;
  }
}

TEST(QuarantineNameTest, SourceNameIsTheLastComponent) {
  struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/home/u/dl/setup.exe", "setup.exe"},
      {"/home/u/dl\\odd.bin", "odd.bin"},
      {"plain", "plain"},
      {"/dir/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceName(c.path), c.expected) << c.path;
}

// The counters that are not zero, as "Name=value" words, so one expectation shows every change.
std::string NonZero(const ScanCounters& c) {
  std::ostringstream out;
  auto add = [&out](const char* name, int64_t value) {
    if (value != 0) out << name << '=' << value << ' ';
  };
  add("FilesScanned", c.FilesScanned);
  add("BytesScanned", c.BytesScanned);
  add("ExactMatches", c.ExactMatches);
  add("Variants", c.Variants);
  add("PrekeyHits", c.PrekeyHits);
  add("Deleted", c.Deleted);
  add("Copied", c.Copied);
  add("Moved", c.Moved);
  add("Errors", c.Errors);
  return out.str();
}

class QuarantineActionTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarantine_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    quarantine_ = root_ / "q";
    fs::create_directory(quarantine_);
    Settings = RunSettings{};
    Settings.QuarantineDir = quarantine_.string();
  }
  void TearDown() override {
    Settings = RunSettings{};
    fs::remove_all(root_);
  }

  std::string MakeFile(const fs::path& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Runs one action with -err and returns what it printed.
  std::string Act(Action action, const std::string& path, bool variant = false) {
    Settings.Act = action;
    Settings.ShowErrors = true;
    testing::internal::CaptureStdout();
    QuarantineAction(path, "Demo.Agent/X", variant, counters_);
    return testing::internal::GetCapturedStdout();
  }

  static std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  fs::path quarantine_;
  ScanCounters counters_;
};

TEST_F(QuarantineActionTest, NoneDoesNothing) {
  const std::string file = MakeFile("a/setup.exe", "one");
  EXPECT_EQ(Act(Action::ActionNone, file), "");
  EXPECT_EQ(NonZero(counters_), "");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(quarantine_));
}

TEST_F(QuarantineActionTest, CopiesUnderNumberedNamesBeforeTheExtension) {
  const std::string first = MakeFile("a/setup.exe", "one");
  const std::string second = MakeFile("b/setup.exe", "two");
  const std::string third = MakeFile("c/setup.exe", "three");
  for (const std::string& file : {first, second, third}) {
    EXPECT_EQ(Act(Action::ActionCopy, file), "");
  }
  EXPECT_EQ(Act(Action::ActionCopy, first, true), "");

  EXPECT_EQ(NonZero(counters_), "Copied=4 ");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "one");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_1.exe"), "two");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_2.exe"), "three");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.Variant.setup.exe"), "one");
  EXPECT_TRUE(fs::exists(first) && fs::exists(second) && fs::exists(third));
}

TEST_F(QuarantineActionTest, CopyNeverWritesThroughALinkPlantedUnderTheName) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const fs::path victim = root_ / "elsewhere" / "victim";
  fs::create_directory(victim.parent_path());
  fs::create_symlink(victim, quarantine_ / "Demo.Agent_X.setup.exe");

  EXPECT_EQ(Act(Action::ActionCopy, file), "");
  EXPECT_EQ(NonZero(counters_), "Copied=1 ");
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_TRUE(fs::is_symlink(quarantine_ / "Demo.Agent_X.setup.exe"));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_1.exe"), "payload");
}

TEST_F(QuarantineActionTest, MoveRenamesTheSameFileWithoutReplacing) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  MakeFile("q/Demo.Agent_X.setup.exe", "earlier");
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  EXPECT_EQ(Act(Action::ActionMove, file), "");
  EXPECT_EQ(NonZero(counters_), "Moved=1 ");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "earlier");
  struct stat after;
  ASSERT_EQ(stat((quarantine_ / "Demo.Agent_X.setup_1.exe").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(QuarantineActionTest, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
  struct stat here, shm;
  if (stat(root_.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable second file system at /dev/shm";
  }
  std::string pattern = "/dev/shm/quarantine_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path file = fs::path(pattern) / "setup.exe";
  std::ofstream(file, std::ios::binary) << "payload";

  const std::string printed = Act(Action::ActionMove, file.string());
  fs::remove_all(pattern);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(NonZero(counters_), "Moved=1 ");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "payload");
}

TEST_F(QuarantineActionTest, DeleteRemovesALinkNotItsTarget) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const fs::path link = root_ / "a" / "link.exe";
  fs::create_symlink(file, link);

  EXPECT_EQ(Act(Action::ActionDelete, link.string()), "");
  EXPECT_EQ(Act(Action::ActionDelete, file, true), "");
  EXPECT_EQ(NonZero(counters_), "Deleted=2 ");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(QuarantineActionTest, EachFailureCountsOneErrorAndPrintsItsLine) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const std::string gone = (root_ / "a" / "gone.exe").string();
  const std::string target = (quarantine_ / "Demo.Agent_X.setup.exe").string();

  EXPECT_EQ(Act(Action::ActionDelete, gone), "  [!] delete failed: " + gone + "\n");
  fs::remove(quarantine_);
  EXPECT_EQ(Act(Action::ActionCopy, file), "  [!] copy failed: " + file + " -> " + target + "\n");
  EXPECT_EQ(Act(Action::ActionMove, file), "  [!] move failed: " + file + " -> " + target + "\n");
  EXPECT_EQ(NonZero(counters_), "Errors=3 ");
  EXPECT_EQ(Content(file), "payload");

  Settings.ShowErrors = false;
  testing::internal::CaptureStdout();
  QuarantineAction(file, "Demo", false, counters_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(NonZero(counters_), "Errors=4 ");
}

}  // namespace
