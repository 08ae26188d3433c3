/*
 * Tests ParseCommandLine and CheckSettings through tables of cases. Each parsing case starts from
 * fresh settings and is summed up by Describe, so a row shows only what its arguments changed.
 * Other tables check which argument or check ends start-up first, and with what exit code, message
 * and usage flag. CheckSettingsTest works in a temporary directory holding a scan directory and a
 * plain file, and closes the pinned quarantine after each test.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "act/quarantine.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/test_util.h"

namespace fs = std::filesystem;

namespace {

// The fields that the arguments set, away from their initial values, in one short line.
std::string Describe(const RunSettings& s) {
  // Indexed by the Action value, so the order must follow it: no action gives nothing, then
  // delete, copy, move.
  static const char* const kActions[] = {"", " act=del", " act=copy", " act=move"};
  std::string text = "dir=" + s.DirectoryArg;
  if (s.Mode == OutputMode::ReportAll) text += " report";
  if (s.WriteLog) text += " log";
  text += kActions[static_cast<int>(s.Act)];
  if (!s.QuarantineArg.empty()) text += " q=" + s.QuarantineArg;
  if (s.Heuristics) text += " heur";
  if (s.MaxHeuristics) text += " maxheur";
  if (s.Debug) text += " debug";
  if (s.ShowErrors) text += " err";
  // ParseCommandLine leaves the count at 0 unless -threads is given; CheckSettings fills it in
  // later.
  if (s.ThreadCount != 0) text += " threads=" + std::to_string(s.ThreadCount);
  if (s.DeleteRequested) text += " +del";
  if (s.CopyRequested) text += " +copy";
  if (s.MoveRequested) text += " +move";
  return text;
}

}  // namespace

// "-report" sets only Mode, so "-log -report" keeps WriteLog with ReportAll. "0", "-3" and "abc"
// become 1 through value_or(0) and the clamp, and "99999999999" saturates to 64. A later action
// replaces Act, but the Requested flags add up for CheckSettings to refuse.
TEST(ParseCommandLineTest, ReadsOptionsInOrder) {
  struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{}, "dir="},
      {{"d"}, "dir=d"},
      {{"-log", "-report", "d"}, "dir=d report log"},
      {{"-report", "-log", "d"}, "dir=d log"},
      {{"-report", "d"}, "dir=d report"},
      {{"d", "-maxheur"}, "dir=d heur maxheur"},
      {{"-heur", "-debug", "-err", "d"}, "dir=d heur debug err"},
      {{"-threads", "0", "d"}, "dir=d threads=1"},
      {{"-threads", "-3", "d"}, "dir=d threads=1"},
      {{"-threads", "abc", "d"}, "dir=d threads=1"},
      {{"-threads", "200", "d"}, "dir=d threads=64"},
      {{"-threads", "7", "d"}, "dir=d threads=7"},
      {{"-threads", "99999999999", "d"}, "dir=d threads=64"},
      // A value is taken whatever it looks like.
      {{"-threads", "-log", "d"}, "dir=d threads=1"},
      {{"-copy", "-del", "d"}, "dir=d act=copy q=-del +copy"},
      {{"-move", "-?", "d"}, "dir=d act=move q=-? +move"},
      {{"-copy", "a", "-copy", "b", "d"}, "dir=d act=copy q=b +copy"},
      {{"-copy", "a", "-move", "b", "d"}, "dir=d act=move q=b +copy +move"},
      {{"-move", "a", "-del", "d"}, "dir=d act=del q=a +del +move"},
      {{"-del", "-del", "d"}, "dir=d act=del +del"},
      {{"./-dir"}, "dir=./-dir"},
  };
  // Fresh settings for each row, so flags set by one row cannot show up in the next.
  for (const auto& c : cases) {
    RunSettings settings;
    EXPECT_FALSE(ParseCommandLine(c.args, settings).has_value()) << c.expected;
    EXPECT_EQ(Describe(settings), c.expected);
  }
}

// Parsing returns at the first argument that ends start-up, so a later "-LOG" is never read.
// Options match case-sensitively. Only the first plain argument becomes the directory, so "b" is
// unknown. A missing value gives a message without the usage text.
TEST(ParseCommandLineTest, StopsAtTheFirstArgumentThatEndsStartUp) {
  struct {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
    bool usage;
  } cases[] = {
      {{"-?"}, 0, "", true},
      {{"--help", "-LOG"}, 0, "", true},
      {{"d", "--version", "-LOG"}, 0, "", false},
      {{"-help"}, 1, "Unknown option: -help", true},
      {{"--Version"}, 1, "Unknown option: --Version", true},
      {{"d", "-?", "-LOG"}, 0, "", true},
      {{"-LOG", "-?"}, 1, "Unknown option: -LOG", true},
      {{"--", "d"}, 1, "Unknown option: --", true},
      {{"-dir"}, 1, "Unknown option: -dir", true},
      {{""}, 1, "Unknown option: ", true},
      {{"a", "b"}, 1, "Unknown option: b", true},
      {{"d", "-threads"}, 1, "Error: -threads requires a number.", false},
      {{"d", "-copy"}, 1, "Error: -copy requires a path.", false},
      {{"d", "-move"}, 1, "Error: -move requires a path.", false},
  };
  for (const auto& c : cases) {
    RunSettings settings;
    const std::optional<EarlyExit> early = ParseCommandLine(c.args, settings);
    ASSERT_TRUE(early.has_value()) << c.message;
    EXPECT_EQ(early->exit_code, c.exit_code) << c.message;
    EXPECT_EQ(early->message, c.message);
    EXPECT_EQ(early->print_usage, c.usage) << c.message;
  }
}

// Without the cache in the build, the option fails before its value is looked at. With it, "-log"
// is taken as the path, so WriteLog stays false. A missing path and an empty one are both refused.
TEST(ParseCommandLineTest, CacheTakesItsPathWhereTheBuildHasIt) {
  RunSettings settings;
  const std::vector<std::string> args = {"-cache", "-log", "d"};
  const std::optional<EarlyExit> early = ParseCommandLine(args, settings);
  if (!kFingerprintCacheAvailable) {
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->message, "Error: -cache is not available in this build.");
    return;
  }
  EXPECT_FALSE(early.has_value());
  EXPECT_EQ(settings.CachePath, "-log");
  EXPECT_FALSE(settings.WriteLog);
  for (const std::vector<std::string>& without : {std::vector<std::string>{"d", "-cache"},
                                                   std::vector<std::string>{"-cache", "", "d"}}) {
    RunSettings fresh;
    const std::optional<EarlyExit> missing = ParseCommandLine(without, fresh);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->message, "Error: -cache requires a path.");
  }
}

class CheckSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "scan");
    std::ofstream(root_ / "file") << "x";
    settings_.DirectoryArg = (root_ / "scan").string();
  }
  // The quarantine is held open by the run; Windows removes a held directory only once closed.
  void TearDown() override { QuarantineDirectory.Close(); }

  TempDir dir_;
  // Set from dir_, which is declared first and so is built first.
  fs::path root_ = dir_.Root();
  RunSettings settings_;
};

// Each row uses its own settings. With no directory, start-up ends with usage and no message,
// before exclusivity is checked. Exclusivity comes before the directory's existence, and that
// comes before the empty quarantine. A plain file is neither a directory to scan nor a quarantine
// that can be created.
TEST_F(CheckSettingsTest, ReportsTheFirstFailingCheck) {
  const std::string dir = settings_.DirectoryArg;
  const std::string file = (root_ / "file").string();
  struct {
    std::vector<std::string> args;
    std::string message;
    bool usage;
  } cases[] = {
      {{"-del", "-copy", "q"}, "", true},
      {{"-del", "-copy", "q", "missing"},
       "[!] Error: -del, -copy and -move are mutually exclusive.",
       false},
      {{"-move", "", "missing"}, "[!] Error: Directory \"missing\" does not exist.", false},
      {{file}, "[!] Error: Directory \"" + file + "\" does not exist.", false},
      {{dir, "-move", ""}, "[!] Error: quarantine path is empty.", false},
      {{dir, "-copy", file},
       "[!] Error: cannot create quarantine directory \"" + file + "\".",
       false},
  };
  for (const auto& c : cases) {
    RunSettings settings;
    ASSERT_FALSE(ParseCommandLine(c.args, settings).has_value()) << c.message;
    const std::optional<EarlyExit> early = CheckSettings(settings);
    ASSERT_TRUE(early.has_value()) << c.message;
    EXPECT_EQ(early->exit_code, 1);
    EXPECT_EQ(early->message, c.message);
    EXPECT_EQ(early->print_usage, c.usage);
  }
}

// The quarantine lies three levels below the missing "q", so the test also checks that the levels
// above it are created. No thread count is given, so CheckSettings sets one, and with the
// environment set to 500 the result is expected to be the cap of 64.
TEST_F(CheckSettingsTest, CreatesTheQuarantineAndCompletesTheSettings) {
  settings_.Act = Action::ActionCopy;
  settings_.QuarantineArg = (root_ / "q" / "a" / "b").string();
  std::optional<EarlyExit> early;
  {
    ScopedEnvironment processors("NUMBER_OF_PROCESSORS", "500");
    early = CheckSettings(settings_);
  }
  ASSERT_FALSE(early.has_value()) << early->message;
  EXPECT_TRUE(fs::is_directory(settings_.QuarantineArg));
  EXPECT_EQ(settings_.QuarantineDir, AbsolutePath(settings_.QuarantineArg));
  EXPECT_EQ(settings_.TargetDir, AbsolutePath(settings_.DirectoryArg));
  EXPECT_EQ(settings_.ThreadCount, 64);
}
