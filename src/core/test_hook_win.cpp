// QUOLM_TEST_HOOKS names a directory. A point is armed while that directory holds the file
// <point>.armed. A worker at that point writes its thread number and the path as printed, each
// followed by a line end, into <point>.reached, which appears complete (written under another
// name, then renamed) and only once the test has removed the one before. The worker then waits
// until the test has created <point>.resume-<thread number>, and removes it. Plain files polled
// in a loop stand in for the named pipes of the Linux build, which a Windows program can neither
// make nor wait on. The loop yields rather than sleeps: under Wine a worker was once seen held in
// a 1 ms Sleep for more than 30 s, and a stop only lasts as long as the test's change.
#include <windows.h>

#include <cstdlib>

#include "core/display.h"
#include "core/test_hook.h"

namespace {

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteNewFile(const std::string& path, const std::string& text) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool told = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                              nullptr) &&
                    written == text.size();
  return CloseHandle(file) && told;
}

}  // namespace

void TestHook(std::string_view point, const std::string& path) {
  const char* directory = std::getenv("QUOLM_TEST_HOOKS");
  if (directory == nullptr) return;
  const std::string stem = std::string(directory) + "\\" + std::string(point);
  if (!Exists(stem + ".armed")) return;
  const std::string thread = std::to_string(GetCurrentThreadId());
  const std::string draft = stem + ".draft-" + thread;
  if (!WriteNewFile(draft, thread + "\n" + DisplayPath(path) + "\n")) return;
  while (!MoveFileExA(draft.c_str(), (stem + ".reached").c_str(), 0)) SwitchToThread();
  while (!DeleteFileA((stem + ".resume-" + thread).c_str())) SwitchToThread();
}
