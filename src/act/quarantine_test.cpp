/*
 * Tests QuarantineName, which builds a quarantine file name from a signature, the scanned file's
 * name and the match kind within a byte limit. It also tests SourceName, and QuarantineAction
 * through the QuarantineActionTest fixture. The name tests are tables checked case by case. The
 * action tests make real files under a temporary root and run one action at a time. They then
 * check what was printed, which counters changed and which files exist afterwards.
 */
#include "act/quarantine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "act/quarantine_test_fixture.h"
#include "core/platform.h"

namespace fs = std::filesystem;

namespace {

using namespace std::string_view_literals;

// Here only the signature is rewritten. "/", ":" and "\\" become "_", and so do NUL, newline, 0x7F
// and 0x1F, while the two UTF-8 bytes of é stay. The blank in "My File" is kept, and Variant puts
// ".Variant" between signature and source.
TEST(QuarantineNameTest, ReplacesSeparatorsAndControlCharactersInSignatureOnly) {
  struct {
    std::string_view signature;
    std::string_view source;
    MatchKind kind;
    std::string_view expected;
  } cases[] = {
      {"A/B:C\\D", "x.bin", MatchKind::Exact, "A_B_C_D.x.bin"},
      {"A/B:C\\D", "x.bin", MatchKind::Variant, "A_B_C_D.Variant.x.bin"},
      {"Demo.Agent/X", "setup.exe", MatchKind::Exact, "Demo.Agent_X.setup.exe"},
      {"Demo.Agent/X", "setup.exe", MatchKind::Variant, "Demo.Agent_X.Variant.setup.exe"},
      {"Big Name.v2", "My File", MatchKind::Exact, "Big Name.v2.My File"},
      {"Nul\0in\nname\x7F\x1F\xC3\xA9"sv, "x", MatchKind::Exact, "Nul_in_name__\xC3\xA9.x"},
  };
  for (const auto& c : cases) {
    // A limit of 255 is far above every expected name, so no case here is shortened.
    EXPECT_EQ(QuarantineName(c.signature, c.source, c.kind, 255), c.expected) << c.signature;
  }
}

// What Windows refuses in a name, or would take for another name or a device when an ordinary
// tool opens the file, is changed there byte for byte; Linux keeps every such name as it is.
TEST(QuarantineNameTest, KeepsToTheSystemsNameRules) {
  struct {
    std::string_view signature;
    std::string_view source;
    MatchKind kind;
    // The limit is applied before the Windows rules. With 7, "ab. cd" is first cut to "Sig.ab.",
    // and on Windows that final dot then becomes "_". "COM1x" cut to 4 is "COM1", a device name
    // with no dot, so its first byte becomes "_".
    size_t limit;
    std::string_view on_linux;
    std::string_view on_windows;
  } cases[] = {
      {"Bad:Name*?\"<>|/\\x", "s1.bin", MatchKind::Exact, 255, "Bad_Name*?\"<>|__x.s1.bin",
       "Bad_Name________x.s1.bin"},
      {"Sig", "x\x01", MatchKind::Exact, 255, "Sig.x\x01", "Sig.x_"},
      {"Sig", "x.", MatchKind::Exact, 255, "Sig.x.", "Sig.x_"},
      {"Sig", "x..", MatchKind::Exact, 255, "Sig.x..", "Sig.x._"},
      {"Sig", "trail ", MatchKind::Exact, 255, "Sig.trail ", "Sig.trail_"},
      {"Sig", "ab. cd", MatchKind::Exact, 7, "Sig.ab.", "Sig.ab_"},
      {"CON", "x.bin", MatchKind::Exact, 255, "CON.x.bin", "CON_x.bin"},
      {"aux.Trojan", "setup.exe", MatchKind::Exact, 255, "aux.Trojan.setup.exe",
       "aux_Trojan.setup.exe"},
      {"Nul  ", "x", MatchKind::Exact, 255, "Nul  .x", "Nul  _x"},
      {"prn", "x", MatchKind::Variant, 255, "prn.Variant.x", "prn_Variant.x"},
      {"com1", "a", MatchKind::Exact, 255, "com1.a", "com1_a"},
      {"LPT0", "a", MatchKind::Exact, 255, "LPT0.a", "LPT0_a"},
      {"COM\xC2\xB9", "a", MatchKind::Exact, 255, "COM\xC2\xB9.a", "COM\xC2\xB9_a"},
      {"COM1x", "a", MatchKind::Exact, 4, "COM1", "_OM1"},
      {"CONSOLE", "a", MatchKind::Exact, 255, "CONSOLE.a", "CONSOLE.a"},
      {"COM10", "a", MatchKind::Exact, 255, "COM10.a", "COM10.a"},
      {"LPT", "a", MatchKind::Exact, 255, "LPT.a", "LPT.a"},
      {"xNUL", "a", MatchKind::Exact, 255, "xNUL.a", "xNUL.a"},
  };
  for (const auto& c : cases) {
    // A '\\' separator selects the Windows column; any other separator selects the Linux one.
    const std::string_view expected = kPathSeparator == '\\' ? c.on_windows : c.on_linux;
    EXPECT_EQ(QuarantineName(c.signature, c.source, c.kind, c.limit), expected) << c.signature;
  }
}

// Only as much is cut as the limit asks, from the end of the source name's stem first.
TEST(QuarantineNameTest, ShortensTheSourceNameToFitTheLimit) {
  // é is two bytes, and the cut never splits it. At 13, "Sig." and ".txt" take 8 bytes and leave 5
  // for the stem, which holds two é. At 11, the 3 bytes left hold one é.
  const std::string e_acute = "\xC3\xA9";
  struct {
    std::string_view signature;
    std::string source;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"Sig", "abcdefghijklmnop.exe", 24, "Sig.abcdefghijklmnop.exe"},
      {"Sig", "abcdefghijklmnop.exe", 20, "Sig.abcdefghijkl.exe"},
      {"Sig", "abcdefghijklmnop.exe", 9, "Sig.a.exe"},
      {"Sig", "abcdefghijklmnop.exe", 8, "Sig.abcd"},
      {"Sig", "abcdefghijklmnop", 10, "Sig.abcdef"},
      {"Sig", ".abcdefghijklmnop", 10, "Sig..abcde"},
      {"Sig", "abc.an-extension-too-long", 10, "Sig.abc.an"},
      {"Sig", e_acute + e_acute + e_acute + ".txt", 13, "Sig." + e_acute + e_acute + ".txt"},
      {"Sig", e_acute + e_acute + e_acute + ".txt", 11, "Sig." + e_acute + ".txt"},
      {"Sig", e_acute + e_acute + e_acute, 7, "Sig." + e_acute},
      {"A-very-long-signature-name", "x.bin", 10, "A-very-lon"},
  };
  for (const auto& c : cases) {
    // At limit 20, "Sig." and ".exe" take 8 bytes, leaving 12 for the stem: "abcdefghijkl". At 8,
    // not even one stem byte fits beside ".exe", so the extension goes and the stem is cut to
    // "abcd". A leading dot or an over-long extension is simply cut from the end. A signature
    // longer than the limit leaves no source at all.
    const std::string name = QuarantineName(c.signature, c.source, MatchKind::Exact, c.limit);
    EXPECT_EQ(name, c.expected) << c.source << " in " << c.limit;
    // The size bound is checked apart from the exact text, so a wrong name still shows whether it
    // overflows.
    EXPECT_LE(name.size(), c.limit);
  }
  // "Sig.Variant." takes 12 bytes and ".exe" 4, so 8 bytes of the stem remain within 24.
  EXPECT_EQ(QuarantineName("Sig", "abcdefghijklmnop.exe", MatchKind::Variant, 24),
            "Sig.Variant.abcdefgh.exe");
}

// The tests expect both "/" and "\\" to end a component on every system. A path ending in a
// separator gives an empty name.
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

// With no action, nothing is printed, no counter moves, the file stays and the quarantine stays
// empty.
TEST_F(QuarantineActionTest, NoneDoesNothing) {
  const std::string file = MakeFile("a/setup.exe", "one");
  EXPECT_EQ(Act(Action::ActionNone, file), "");
  EXPECT_EQ(NonZero(counters_), "");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(quarantine_));
}

// Each name already taken gets "_1", "_2" inserted before the extension. The Variant copy has a
// name of its own, so it takes the plain form. Sources are left in place.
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

// A file already at the target name is never overwritten, so the move lands on "_1". Equal
// identities show the entry was renamed, not rewritten.
TEST_F(QuarantineActionTest, MoveRenamesTheSameFileWithoutReplacingAndDeleteRemovesIt) {
  const std::string file = MakeFile("a/setup.exe", "payload");
  MakeFile("q/Demo.Agent_X.setup.exe", "earlier");
  const FileIdentity scanned = Identity(file);

  EXPECT_EQ(Act(Action::ActionMove, file, scanned), "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Content(quarantine_ / "Demo.Agent_X.setup.exe"), "earlier");
  const std::string moved = (quarantine_ / "Demo.Agent_X.setup_1.exe").string();
  EXPECT_EQ(Identity(moved), scanned) << "a rename, not a copy";

  // The delete is given the original scan identity, which the renamed entry still has.
  EXPECT_EQ(Act(Action::ActionDelete, moved, scanned, MatchKind::Variant), "");
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(NonZero(counters_), "Deleted=1 Moved=1 ");
}

// Deleting a missing path fails. With ShowErrors the line is printed; without it nothing is
// printed, yet Errors still counts.
TEST_F(QuarantineActionTest, EachFailureCountsOneErrorAndPrintsItsLineOnlyWithErr) {
  const std::string gone = (root_ / "a" / "gone.exe").string();
  EXPECT_EQ(Act(Action::ActionDelete, gone), "  [!] delete failed: " + gone + kLineEnd);
  EXPECT_EQ(NonZero(counters_), "Errors=1 ");

  Settings.ShowErrors = false;
  EXPECT_EQ(Act(Action::ActionDelete, gone), "");
  EXPECT_EQ(NonZero(counters_), "Errors=2 ");
}

// Between the scan and the action someone who owns a directory on the path replaces the file, or
// swaps the directory for another one that holds a file of the same name.
TEST_F(QuarantineActionTest, ActsOnNothingWhenThePathNoLongerLeadsToTheScannedFile) {
  // The file is replaced by another under the same name, so its identity no longer matches the
  // scan.
  ExpectNothingDoneAfter([&] {
    fs::rename(MakeFile("a/replacement", "someone else's"), root_ / "a" / "setup.exe");
  });
  // The scanned directory is renamed away and another holding a same-named file takes its place.
  // The fixture checks that the payload left in "a.scanned" is untouched.
  ExpectNothingDoneAfter([&] {
    fs::rename(root_ / "a", root_ / "a.scanned");
    MakeFile("system/setup.exe", "someone else's");
    fs::rename(root_ / "system", root_ / "a");
  });
}

}  // namespace
