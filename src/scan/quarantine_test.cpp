/*
 * Tests how a matched file's quarantine name is built and what each action does to the file, the
 * quarantine directory, the counters and the printed output. QuarantineName joins the signature
 * (with '/', ':' and '\' turned into '_'), an optional "Variant" part and the source's last path
 * component. The action tests use the shared fixture's temporary tree, its "q" quarantine
 * directory and its counters. When a name is already taken, a number is put before the extension
 * to find a free one.
 */
#include "scan/quarantine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scan/quarantine_test_fixture.h"

namespace fs = std::filesystem;

namespace {

// Dots and spaces survive and the source name is never altered. Variant only inserts ".Variant"
// after the signature, so "Demo.Agent/X" with "setup.exe" gives "Demo.Agent_X.Variant.setup.exe".
TEST(QuarantineNameTest, ReplacesSeparatorsInSignatureOnly) {
  struct {
    const char* signature;
    const char* source;
    MatchKind kind;
    const char* expected;
  } cases[] = {
      {"A/B:C\\D", "x.bin", MatchKind::Exact, "A_B_C_D.x.bin"},
      {"A/B:C\\D", "x.bin", MatchKind::Variant, "A_B_C_D.Variant.x.bin"},
      {"Demo.Agent/X", "setup.exe", MatchKind::Exact, "Demo.Agent_X.setup.exe"},
      {"Demo.Agent/X", "setup.exe", MatchKind::Variant, "Demo.Agent_X.Variant.setup.exe"},
      {"Big Name.v2", "My File", MatchKind::Exact, "Big Name.v2.My File"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuarantineName(c.signature, c.source, c.kind), c.expected) << c.signature;
  }
}

// The cut falls after the last '/' or '\', whichever comes last, so a path ending in a separator
// ("/dir/") gives an empty name.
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

// With no action nothing is printed or counted, the source stays and the quarantine directory
// remains empty.
TEST_F(QuarantineActionTest, NoneDoesNothing) {
  const std::string file = MakeFile("a/setup.exe", "one");
  EXPECT_EQ(Act(Action::ActionNone, file), "");
  EXPECT_EQ(NonZero(counters_), "");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(quarantine_));
}

// All three sources share one name, so the second and third copies take "_1" and "_2" before
// ".exe". The Variant copy has a different name and needs no number. Copying leaves every source
// in place.
TEST_F(QuarantineActionTest, CopiesUnderNumberedNamesBeforeTheExtension) {
  const std::string first = MakeFile("a/setup.exe", "one");
  const std::string second = MakeFile("b/setup.exe", "two");
  const std::string third = MakeFile("c/setup.exe", "three");
  for (const std::string& file : {first, second, third}) {
    EXPECT_EQ(Act(Action::ActionCopy, file), "");
  }
  EXPECT_EQ(Act(Action::ActionCopy, first, MatchKind::Variant), "");

  EXPECT_EQ(NonZero(counters_), "Copied=4 ");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "one");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_1.exe"), "two");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup_2.exe"), "three");
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.Variant.setup.exe"), "one");
  EXPECT_TRUE(fs::exists(first) && fs::exists(second) && fs::exists(third));
}

// The "earlier" file holds the plain name and is kept, so the move lands on "_1".
TEST_F(QuarantineActionTest, MoveRenamesTheSameFileWithoutReplacingAndDeleteRemovesIt) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  MakeFile("q/Demo.Agent_X.setup.exe", "earlier");
  const FileIdentity scanned = Identity(file);

  EXPECT_EQ(Act(Action::ActionMove, file, scanned), "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "earlier");
  const std::string moved = (quarantine_ / "Demo.Agent_X.setup_1.exe").string();
  EXPECT_EQ(Identity(moved), scanned) << "a rename, not a copy";

  EXPECT_EQ(Act(Action::ActionDelete, moved, scanned, MatchKind::Variant), "");
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(NonZero(counters_), "Deleted=1 Moved=1 ");
}

// Copy and move print " -> target" after the source; delete prints the path alone. The source
// keeps its content after the failed move.
TEST_F(QuarantineActionTest, EachFailureCountsOneErrorAndPrintsItsLine) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  const std::string gone = (root_ / "a" / "gone.exe").string();
  const std::string target = (quarantine_ / "Demo.Agent_X.setup.exe").string();

  EXPECT_EQ(Act(Action::ActionDelete, gone), "  [!] delete failed: " + gone + kLineEnd);
  // With the quarantine directory gone, neither copy nor move can create its target.
  fs::remove(quarantine_);
  const std::string arrow = " -> " + target + kLineEnd;
  EXPECT_EQ(Act(Action::ActionCopy, file), "  [!] copy failed: " + file + arrow);
  EXPECT_EQ(Act(Action::ActionMove, file), "  [!] move failed: " + file + arrow);
  EXPECT_EQ(NonZero(counters_), "Errors=3 ");
  EXPECT_EQ(Content(file), "payload");

  // Turning off the error display hides the line but still counts the error.
  Settings.ShowErrors = false;
  EXPECT_EQ(Act(Action::ActionDelete, gone), "");
  EXPECT_EQ(NonZero(counters_), "Errors=4 ");
}

// Between the scan and the action someone who owns a directory on the path replaces the file, or
// swaps the directory for another one that holds a file of the same name.
TEST_F(QuarantineActionTest, ActsOnNothingWhenThePathNoLongerLeadsToTheScannedFile) {
  ExpectNothingDoneAfter([&] {
    // A different file now sits under the scanned name, so its identity no longer matches.
    fs::rename(MakeFile("a/replacement", "someone else's"), root_ / "a" / "setup.exe");
  });
  ExpectNothingDoneAfter([&] {
    // The scanned file survives under "a.scanned" while a new directory takes the name "a".
    fs::rename(root_ / "a", root_ / "a.scanned");
    MakeFile("system/setup.exe", "someone else's");
    fs::rename(root_ / "system", root_ / "a");
  });
}

}  // namespace
