#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/run_settings.h"
#include "core/test_util.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The log names OpenLog may choose while a test runs (its second and the two after it).
std::vector<std::string> UpcomingLogNames() {
  std::vector<std::string> names;
  for (time_t now = time(nullptr), t = now; t <= now + 2; ++t) {
    struct tm local;
    localtime_r(&t, &local);
    char name[64];
    strftime(name, sizeof name, "quolm_%Y%m%d_%H%M%S.log", &local);
    names.push_back(name);
  }
  return names;
}

}  // namespace

TEST(ProcessorCountTest, FallsBackToTheProcessorInformation) {
  for (const char* unusable : {"0", "-2", "abc", ""}) {
    ScopedEnvironment processors("NUMBER_OF_PROCESSORS", unusable);
    EXPECT_GE(ProcessorCount(), 1) << unusable;
    EXPECT_EQ(ProcessorCount(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN))) << unusable;
  }
}

// Runs in a temporary working directory with standard output sent to a file.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quolm_log_XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    previous_directory_ = fs::current_path();
    fs::current_path(root_);
    fflush(stdout);
    saved_stdout_ = dup(STDOUT_FILENO);
    const int console = open("console.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(console, STDOUT_FILENO);
    close(console);
    Settings.ProgressEnabled = true;
  }
  void TearDown() override {
    Settings.ProgressEnabled = false;
    CloseLog();
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    fs::current_path(previous_directory_);
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path previous_directory_;
  int saved_stdout_ = -1;
};

TEST_F(LogTest, HoldsEveryPrintedLineAtOnceWithoutTheEraseSequence) {
  OpenLog();
  ASSERT_TRUE(LogOpen());
  const std::string name = LogFileName();
  PrintLine("first");
  // Written through: a run ended by force before CloseLog has logged every line it showed.
  EXPECT_EQ(ReadFile(name), "first\n");
  std::string expected_log = "first\n";
  std::string expected_console = std::string(EraseLine) + "first\n";
  const std::string long_line(1000, 'x');
  for (int i = 0; i < 200; ++i) {
    const std::string line = std::to_string(i) + long_line;
    PrintLine(line);
    expected_log += line + "\n";
    expected_console += std::string(EraseLine) + line + "\n";
  }
  PrintLine("");
  expected_log += "\n";
  expected_console += std::string(EraseLine) + "\n";
  EXPECT_EQ(ReadFile(name), expected_log);
  CloseLog();
  EXPECT_FALSE(LogOpen());
  CloseLog();
  PrintLine("after");
  expected_console += std::string(EraseLine) + "after\n";
  EXPECT_EQ(ReadFile(name), expected_log);
  EXPECT_EQ(ReadFile("console.out"), expected_console);
}

TEST_F(LogTest, TakesTheNextFreeNameAndLeavesTakenOnesAlone) {
  // A planted link, a named pipe and a directory under the names of every second the test may
  // run in: none is followed or opened, and the log is the fourth name of its second.
  std::ofstream("target") << "keep";
  std::vector<std::string> expected;
  for (const std::string& name : UpcomingLogNames()) {
    const std::string stem = name.substr(0, name.size() - 4);
    fs::create_symlink("target", name);
    ASSERT_EQ(mkfifo((stem + "_2.log").c_str(), 0644), 0);
    fs::create_directory(stem + "_3.log");
    expected.push_back(stem + "_4.log");
  }
  OpenLog();
  PrintLine("line");
  const std::string name = LogFileName();
  CloseLog();
  EXPECT_NE(std::find(expected.begin(), expected.end(), name), expected.end()) << name;
  EXPECT_EQ(ReadFile(name), "line\n");
  EXPECT_EQ(ReadFile("target"), "keep");
}
