// Test helper for the Windows build: writes key presses into the console input, then runs a
// program that shares the console and returns its exit code, so that the program finds the keys
// waiting. Usage: type-keys <count> <program> [arguments...] types x <count> times, then ESC.

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

INPUT_RECORD KeyRecord(WORD virtual_key, wchar_t character, bool down) {
  INPUT_RECORD record = {};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  record.Event.KeyEvent.uChar.UnicodeChar = character;
  return record;
}

void Press(std::vector<INPUT_RECORD>& keys, WORD virtual_key, wchar_t character) {
  keys.push_back(KeyRecord(virtual_key, character, true));
  keys.push_back(KeyRecord(virtual_key, character, false));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<INPUT_RECORD> keys;
  for (int i = std::atoi(argv[1]); i > 0; --i) Press(keys, 'X', L'x');
  Press(keys, VK_ESCAPE, 27);
  DWORD written = 0;
  if (!WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), keys.data(),
                          static_cast<DWORD>(keys.size()), &written) ||
      written != keys.size()) {
    return 3;
  }
  std::string command_line;
  for (int i = 2; i < argc; ++i) command_line += std::string(i > 2 ? " \"" : "\"") + argv[i] + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 4;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
