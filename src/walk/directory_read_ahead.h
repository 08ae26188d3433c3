#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "walk/directory_hints.h"

/// A few threads that read the listings of the directories the walk has just listed, ahead of
/// it, so that on a cold disk the walk finds them in the cache and the reads of several
/// directories overlap one another and the reads of the files. They open nothing but
/// directories, follow no link, cross no mount, list the skipped directory never, and decide
/// nothing: the walk does the same with them as without them, only sooner.
class DirectoryReadAhead {
 public:
  /// skipped: a directory never listed (the quarantine).
  explicit DirectoryReadAhead(std::optional<FileIdentity> skipped);
  /// Stops the threads, each after the listing in hand.
  ~DirectoryReadAhead();
  DirectoryReadAhead(const DirectoryReadAhead&) = delete;
  DirectoryReadAhead& operator=(const DirectoryReadAhead&) = delete;

  /// Asks for the listing of directory followed by name, a directory on device; the threads
  /// start with the first hint.
  void Hint(std::string_view directory, std::string_view name, uint64_t device);

 private:
  void Start();
  void Serve();

  const std::optional<FileIdentity> skipped_;
  std::mutex lock_;
  std::condition_variable hinted_;
  DirectoryHints hints_;
  int32_t idle_ = 0;
  std::atomic<bool> stopping_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

/// Reads the listing of the directory at path into scratch, and nothing else: not when path
/// names no directory, a link, a directory on another device than device, or skipped; ends
/// early once stopping is set (the platform part). True when it read the listing.
bool ReadListingAhead(const std::string& path, uint64_t device,
                      const std::optional<FileIdentity>& skipped,
                      const std::atomic<bool>& stopping, std::span<char> scratch);
