#include "core/process.h"

#include <windows.h>

#include "core/wide_path.h"

// The C runtime's own parse of the wide command line: the same rules that gave argv, without
// the code page's losses. Declared here; the runtime's headers leave it out.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand,
                              int* startup_mode);

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** arguments = nullptr;
  wchar_t** environment = nullptr;
  int startup_mode = 0;
  if (__wgetmainargs(&count, &arguments, &environment, 0, &startup_mode) != 0 ||
      arguments == nullptr) {
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> utf8;
  for (int i = 1; i < count; ++i) utf8.push_back(Utf8(arguments[i]));
  return utf8;
}

std::string EnvironmentValue(const char* name) {
  const std::wstring wide_name = Utf16(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                 static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    if (length < value.size()) {
      value.resize(length);
      return Utf8(value);
    }
    value.resize(length);
  }
}
