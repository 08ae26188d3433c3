/*
 * Checks the Windows console code from outside: the probes' fixed answers, the bytes written when
 * standard output is a file, and how OpenLog names its log. ConsoleOutputTest sends standard
 * output to console.out and turns progress on; TearDown closes the log and restores both.
 */
#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/run_settings.h"
#include "core/test_util.h"

namespace fs = std::filesystem;

namespace {

// The log names OpenLog may choose while a test runs (its second and the two after it).
std::vector<std::string> UpcomingLogNames() {
  std::vector<std::string> names;
  // Three names, from this second and the two after it, since OpenLog may run a little later than
  // this.
  for (time_t now = time(nullptr), t = now; t <= now + 2; ++t) {
    struct tm local;
    localtime_s(&local, &t);
    char name[64];
    strftime(name, sizeof name, "quolm_%Y%m%d_%H%M%S.log", &local);
    names.push_back(name);
  }
  return names;
}

TEST(ConsoleProbesTest, WindowsAnswers) {
  ScopedEnvironment term("TERM", "dumb");
  EXPECT_TRUE(TerminalSupportsEscapes());
  // Each value that is unusable as a count gives 4 here.
  for (const char* unusable : {"0", "-2", "abc", ""}) {
    ScopedEnvironment processors("NUMBER_OF_PROCESSORS", unusable);
    EXPECT_EQ(ProcessorCount(), 4) << unusable;
  }
  // The test's standard input is no console with a key waiting: false, and at once.
  EXPECT_FALSE(EscPressed());
}

// Runs in a temporary working directory with standard output sent to a file.
class ConsoleOutputTest : public InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    // Flushed first so that text buffered earlier goes to the real output, not to the file.
    fflush(stdout);
    saved_stdout_ = _dup(_fileno(stdout));
    // Binary, so the file holds exactly the bytes written, with CR LF unchanged.
    const int console = _open("console.out", _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                              _S_IREAD | _S_IWRITE);
    _dup2(console, _fileno(stdout));
    _close(console);
    Settings.ProgressEnabled = true;
  }
  void TearDown() override {
    Settings.ProgressEnabled = false;
    CloseLog();
    _dup2(saved_stdout_, _fileno(stdout));
    _close(saved_stdout_);
    InTempDirTest::TearDown();
  }

  int saved_stdout_ = -1;
};

TEST_F(ConsoleOutputTest, LinesEndInCrLfAndTheProgressLineBeginsWithCr) {
  OpenLog();
  PrintLine("first");
  ShowProgress("C:\\dir\\file");
  PrintLine("");
  ClearProgressLine();
  const std::string name = LogFileName();
  CloseLog();
  // Each printed line ends in CR LF and the progress text starts with a bare CR; only PrintLine's
  // text reaches the log.
  const std::string erase(EraseLine);
  EXPECT_EQ(ReadWholeFile("console.out"),
            erase + "first\r\n" + "\rC:\\dir\\file " + erase + "\r\n" + erase);
  EXPECT_EQ(ReadWholeFile(name), "first\r\n\r\n");
}

TEST_F(ConsoleOutputTest, TakesTheNextFreeNameAndLeavesTakenOnesAlone) {
  std::vector<std::string> expected;
  for (const std::string& name : UpcomingLogNames()) {
    const std::string stem = name.substr(0, name.size() - 4);
    // The base name is taken by a directory and the _2 name by a file, so _3 is the first free
    // one.
    fs::create_directory(name);
    std::ofstream(stem + "_2.log") << "keep";
    expected.push_back(stem + "_3.log");
  }
  OpenLog();
  PrintLine("line");
  const std::string name = LogFileName();
  CloseLog();
  const auto chosen = std::find(expected.begin(), expected.end(), name);
  ASSERT_NE(chosen, expected.end()) << name;
  EXPECT_EQ(ReadWholeFile(name), "line\r\n");
  // The file under the taken name keeps its content: it was neither truncated nor written.
  EXPECT_EQ(ReadWholeFile(name.substr(0, name.size() - 6) + "_2.log"), "keep");
}

}  // namespace
