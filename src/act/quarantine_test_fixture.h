#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "act/quarantine.h"
#include "core/file_io.h"
#include "core/platform.h"
#include "core/run_settings.h"
#include "core/scan_counters.h"
#include "core/test_util.h"

// The counters that are not zero, as "Name=value" words, so one expectation shows every change.
inline std::string NonZero(const ScanCounters& c) {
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

// A fresh directory with real files and a quarantine in it; -err is on.
class QuarantineActionTest : public testing::Test {
 protected:
  void SetUp() override {
    quarantine_ = root_ / "q";
    std::filesystem::create_directory(quarantine_);
    ASSERT_TRUE(QuarantineDirectory.Open(quarantine_.string()));
    Settings = RunSettings{};
    Settings.QuarantineDir = quarantine_.string();
    Settings.ShowErrors = true;
  }
  void TearDown() override {
    QuarantineDirectory.Close();
    Settings = RunSettings{};
  }

  std::string MakeFile(const std::filesystem::path& relative, const std::string& content) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // What the worker keeps of the file at path: taken, as it takes it, from an open handle.
  static FileIdentity Identity(const std::string& path) {
    ReadOnlyFile file;
    FileStatus status;
    return file.Open(path) && file.Status(status) ? status.identity : FileIdentity{};
  }

  // Runs one action on the file scanned as identity and returns what it printed.
  std::string Act(Action action, const std::string& path, const FileIdentity& identity,
                  MatchKind kind = MatchKind::Exact) {
    Settings.Act = action;
    testing::internal::CaptureStdout();
    QuarantineAction(path, identity, "Demo.Agent/X", kind, counters_);
    return testing::internal::GetCapturedStdout();
  }

  // The same on the file that is at path now.
  std::string Act(Action action, const std::string& path, MatchKind kind = MatchKind::Exact) {
    return Act(action, path, Identity(path), kind);
  }

  static std::string Content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Between the scan and the action, swap() changes what a/setup.exe leads to; every action
  // must then do nothing but count one error and print its line, touching neither file.
  void ExpectNothingDoneAfter(const std::function<void()>& swap) {
    const std::string path = (root_ / "a" / "setup.exe").string();
    const std::string target = (quarantine_ / "Demo.Agent_X.setup.exe").string();
    const struct {
      Action action;
      std::string line;
    } actions[] = {
        {Action::ActionDelete, "  [!] delete failed: " + path + kLineEnd},
        {Action::ActionCopy, "  [!] copy failed: " + path + " -> " + target + kLineEnd},
        {Action::ActionMove, "  [!] move failed: " + path + " -> " + target + kLineEnd},
    };
    for (const auto& c : actions) {
      std::filesystem::remove_all(root_ / "a");
      std::filesystem::remove_all(root_ / "a.scanned");
      const FileIdentity scanned = Identity(MakeFile("a/setup.exe", "payload"));
      swap();
      counters_ = ScanCounters{};
      EXPECT_EQ(Act(c.action, path, scanned), c.line);
      EXPECT_EQ(NonZero(counters_), "Errors=1 ") << c.line;
      EXPECT_EQ(Content(path), "someone else's") << c.line;
      EXPECT_TRUE(std::filesystem::is_empty(quarantine_)) << c.line;
      EXPECT_TRUE(!std::filesystem::exists(root_ / "a.scanned") ||
                  Content(root_ / "a.scanned" / "setup.exe") == "payload")
          << c.line;
    }
  }

  TempDir temp_;
  const std::filesystem::path root_ = temp_.Dir();
  std::filesystem::path quarantine_;
  ScanCounters counters_;
};
