#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/platform.h"
#include "core/run_settings.h"
#include "core/test_util.h"
#include "mwdb/queue.h"
#include "walk/walker.h"

namespace fs = std::filesystem;

// The slot of this program's import table through which every call of FindNextFileW goes.
extern "C" decltype(&FindNextFileW) __imp_FindNextFileW;

namespace {

decltype(&FindNextFileW) system_find_next = nullptr;

// Fails the listing, as a share that went away would, once it has reached an entry of this name.
constexpr const wchar_t* kFailingEntry = L"fails-here";

BOOL WINAPI FindNextFailingMidway(HANDLE listing, WIN32_FIND_DATAW* entry) {
  if (!system_find_next(listing, entry)) return FALSE;
  if (std::wstring(entry->cFileName) != kFailingEntry) return TRUE;
  SetLastError(ERROR_UNEXP_NET_ERR);
  return FALSE;
}

// Puts FindNextFailingMidway in place of the system's FindNextFileW while it lives.
class FailingListings {
 public:
  FailingListings() {
    DWORD old_protection;
    VirtualProtect(&__imp_FindNextFileW, sizeof __imp_FindNextFileW, PAGE_READWRITE,
                   &old_protection);
    system_find_next = __imp_FindNextFileW;
    __imp_FindNextFileW = FindNextFailingMidway;
  }
  ~FailingListings() { __imp_FindNextFileW = system_find_next; }
  FailingListings(const FailingListings&) = delete;
  FailingListings& operator=(const FailingListings&) = delete;
};

void MakeFile(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "content";
}

// Only the end of a listing ends it quietly: one that fails midway hides the rest of its
// directory, and is counted and named with -err like a directory that cannot be opened.
TEST(WalkerWinTest, AListingThatFailsMidwayIsAnError) {
  Settings = RunSettings{};
  ScanAborted = false;
  const TempDir temp;
  MakeFile(temp.Dir() / "kept" / "a.bin");
  MakeFile(temp.Dir() / "broken" / "fails-here");
  for (const bool show_errors : {true, false}) {
    Settings.ShowErrors = show_errors;
    TMwdbStringQueue queue(0, 0);
    ScanCounters counters;
    testing::internal::CaptureStdout();
    {
      const FailingListings failing;
      WalkDirectory(temp.Root(), queue, counters, std::nullopt);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    queue.Close();
    bool kept_found = false;
    std::string path;
    EntryType type;
    while (queue.Pop(path, type)) {
      EXPECT_EQ(path.find("fails-here"), std::string::npos);
      kept_found = kept_found || path == temp.Path("kept\\a.bin");
    }
    EXPECT_TRUE(kept_found);
    EXPECT_EQ(counters.Errors, 1);
    EXPECT_EQ(printed, show_errors ? "  [!] directory read failed: " + temp.Path("broken") +
                                         kPathSeparator + kLineEnd
                                   : "");
  }
  Settings = RunSettings{};
}

}  // namespace
