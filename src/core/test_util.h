#pragma once

// Helpers shared by the module's tests: a scratch directory with real files in it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

/// A fresh directory (under the system's temporary directory unless told otherwise), removed
/// with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::random_device random;
    for (;;) {
      path_ = under / ("quolm-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Dir() const { return path_; }
  std::string Root() const { return path_.string(); }
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

  /// Writes content into the file name (created or replaced) and returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string path = Path(name);
    WriteAt(path, content);
    return path;
  }

  /// Writes content into the file at path (created or replaced).
  static void WriteAt(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  std::filesystem::path path_;
};

/// The whole content of the file at path.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

/// Deterministic bytes that do not repeat within a few megabytes.
inline std::string PseudoRandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

/// Sets the environment variable name to value, or removes it when value is none.
inline void SetEnvironment(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes the variable there.
  _putenv_s(name, value ? value->c_str() : "");
#else
  value ? setenv(name, value->c_str(), 1) : unsetenv(name);
#endif
}

/// Sets an environment variable for the lifetime of the object (unset when value is none).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    SetEnvironment(name_, value);
  }
  ~ScopedEnvironment() { SetEnvironment(name_, old_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// A test that runs in a fresh temporary directory as its working directory.
class InTempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_directory_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Root());
  }
  void TearDown() override { std::filesystem::current_path(old_directory_); }

  TempDir dir_;
  std::filesystem::path old_directory_;
};
