/*
 * Opens and saves the fingerprint cache. Opening splits the path into a parent directory pinned
 * for the run and a file name. The load now and the save later both go by that name relative to
 * the pinned handle, so OpenFingerprintCache must succeed before SaveFingerprintCache. As root, a
 * symbolic link or a file that is not root's or is open to group or others is refused. Saving
 * writes a uniquely named temporary file in the same directory and renames it over the cache.
 */
#include "app/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/display.h"
#include "core/new_file.h"
#include "core/paths.h"
#include "core/pinned_directory.h"
#include "core/posix_files.h"
#include "scan/fingerprint_memory.h"

namespace {

// A name that already exists only moves on to the next attempt, so up to 100 stale temporaries are
// stepped over.
constexpr int kTemporaryNameAttempts = 100;

// Held for the run: the cache is read and written by name in this directory only.
PinnedDirectory cache_directory;
// Set by OpenFingerprintCache and reused unchanged by SaveFingerprintCache.
std::string cache_name;

std::string Quoted(const std::string& path) { return "\"" + DisplayText(path) + "\""; }

std::string Refusal(const std::string& path, const std::string& why) {
  return "[!] Error: refusing cache file " + Quoted(path) + ": " + DisplayText(why) +
         "; make it root's with mode 0600 (chown root, chmod 0600).";
}

std::string CannotOpen(const std::string& path) {
  return "[!] Error: cannot open cache file " + Quoted(path) + ": " + LastSystemError() + ".";
}

// A cache copied to another machine would name other files by the same devices and inodes.
std::string MachineIdentity() {
  // The first source that opens and yields at least one byte is used, read at most 128 bytes long.
  for (const char* source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    ReadOnlyFile file;
    char text[128];
    if (!file.Open(source)) continue;
    const int64_t length = file.ReadAt(0, text, sizeof text);
    if (length > 0) return std::string(text, static_cast<size_t>(length));
  }
  return {};
}

// Empty only for uid 0 with no bits in 077. A file with mode 0644 gives "open to group or others
// (mode 0644)".
std::string RootProblem(const struct stat& status) {
  if (status.st_uid != 0) return "owned by uid " + std::to_string(status.st_uid) + ", not root";
  if ((status.st_mode & 077) == 0) return {};
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string("open to group or others (mode ") + mode + ")";
}

// A refusal from OpenAsRoot is reported as such. A non-root run falls back to a plain Open. The
// pinned directory's own status then goes to RootTrustProblem, and any problem it names refuses
// the cache.
std::string PinDirectory(const std::string& path, const std::string& parent) {
  std::string refusal;
  const RootPin pin = cache_directory.OpenAsRoot(parent, refusal);
  if (pin == RootPin::Refused) return Refusal(path, refusal);
  if (pin == RootPin::Failed || (pin == RootPin::NotRoot && !cache_directory.Open(parent))) {
    return CannotOpen(path);
  }
  FileStatus status;
  if (!cache_directory.Status(status)) return CannotOpen(path);
  if (const std::string problem = RootTrustProblem(status); !problem.empty()) {
    return Refusal(path, parent + " is " + problem);
  }
  return {};
}

const char* FaultText(CacheFault fault) {
  switch (fault) {
    case CacheFault::Truncated:
      return "it is truncated";
    case CacheFault::OtherVersion:
      return "it is of another version";
    case CacheFault::OtherMachine:
      return "it was written on another machine";
    default:
      return "it is damaged";
  }
}

}  // namespace

std::string OpenFingerprintCache(const std::string& path, std::string& warning) {
  const std::string absolute = AbsolutePath(path);
  const size_t slash = absolute.rfind('/');
  cache_name = absolute.substr(slash + 1);
  // A path ending in "/" or naming "." or ".." leaves no file to read or replace.
  if (cache_name.empty() || cache_name == "." || cache_name == "..") {
    return "[!] Error: cache file " + Quoted(path) + " names no file.";
  }
  // For "/fp.cache" the slash is at 0, so the parent is "/" rather than empty.
  const std::string parent = slash == 0 ? "/" : absolute.substr(0, slash);
  if (std::string failure = PinDirectory(path, parent); !failure.empty()) return failure;

  const bool root = geteuid() == 0;
  // O_NONBLOCK keeps a FIFO under the name from blocking the open; such files are rejected after
  // fstat. O_NOFOLLOW, as root only, makes a final link fail with ELOOP.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (root ? O_NOFOLLOW : 0);
  const int fd = OpenAtRetrying(static_cast<int>(cache_directory.Handle()), cache_name.c_str(),
                                flags);
  // A missing file is an empty cache, without a warning.
  if (fd < 0 && errno == ENOENT) return {};
  if (fd < 0 && errno == ELOOP) return Refusal(path, absolute + " is a symbolic link");
  if (fd < 0) return CannotOpen(path);
  const ReadOnlyFile file(fd);
  struct stat status;
  if (fstat(fd, &status) != 0) return CannotOpen(path);
  if (!S_ISREG(status.st_mode)) {
    return "[!] Error: cache file " + Quoted(path) + " is not a regular file.";
  }
  // The owner and mode are worked out every time but refuse the file only as root.
  if (const std::string problem = RootProblem(status); root && !problem.empty()) {
    return Refusal(path, absolute + " is " + problem);
  }
  // Read at the size it had when opened: what changes meanwhile fails the checksum.
  bool failed = false;
  // failed stays set once any read errs, so a read error reports "cannot open" instead of a cache
  // fault.
  auto read = [&](int64_t offset, void* buffer, size_t length) {
    const int64_t count = file.ReadAt(offset, buffer, length);
    failed = failed || count < 0;
    return count;
  };
  const CacheFault fault = LastRunFingerprints.Load(status.st_size, read, MachineIdentity());
  if (failed) return CannotOpen(path);
  // A cache that cannot be taken is only a warning; start-up goes on with nothing loaded from it.
  if (fault != CacheFault::None) {
    warning = "[!] Warning: ignoring cache file " + Quoted(path) + ": " + FaultText(fault) +
              "; this run writes it anew.";
  }
  return {};
}

bool SaveFingerprintCache(const std::vector<const RememberedFiles*>& lists, std::string& error) {
  const int directory = static_cast<int>(cache_directory.Handle());
  NewFile file;
  std::string temporary;
  // On "fp.cache" with pid 4321, the first name tried is ".fp.cache.tmp-4321-0". Existing names
  // move on to the next attempt, and Failed stops the loop.
  for (int attempt = 0; attempt < kTemporaryNameAttempts && temporary.empty(); ++attempt) {
    const std::string name = "." + cache_name + ".tmp-" + std::to_string(getpid()) + "-" +
                             std::to_string(attempt);
    const CreateOutcome outcome = file.CreateIn(cache_directory, name);
    if (outcome == CreateOutcome::Failed) break;
    if (outcome == CreateOutcome::Created) temporary = name;
  }
  if (temporary.empty()) {
    error = "cannot create a temporary file: " + LastSystemError();
    return false;
  }
  auto write = [&](std::string_view piece) { return file.Write(piece.data(), piece.size()); };
  // The cache is written, closed and then renamed. The first failing step skips the rest, so the
  // old cache stays in place.
  if (WriteFingerprintCache(lists, MachineIdentity(), write) && file.Close() &&
      renameat(directory, temporary.c_str(), directory, cache_name.c_str()) == 0) {
    return true;
  }
  // The error text is taken before unlinkat, whose own failure would change errno.
  error = LastSystemError();
  unlinkat(directory, temporary.c_str(), 0);
  return false;
}
