#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "core/posix_files.h"
#include "walk/walker.h"

namespace {

// O_DIRECTORY: whatever was put under the name meanwhile, nothing but a directory is opened.
// Listings are read without changing the directories' access times wherever allowed.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;

// As much as the C library's own listing reads at once.
constexpr size_t kRecordBytes = 32 * 1024;
// Longer than a listing read from the cache takes but for a busy machine's preemption; shorter
// than one that waits for a disk.
constexpr auto kSlowRead = std::chrono::microseconds(200);
// A record holds at least its header and a one-letter name, 8-byte aligned.
constexpr size_t kFewestRecordBytes = 24;

// File systems whose content the kernel makes up as it is read: below the target they are not
// walked (their links lead back into the whole tree once per process, and reading some of
// their files changes the system). Files that can hold data (tmpfs, devtmpfs, hugetlbfs) are
// walked like any other.
constexpr uint32_t kKernelMadeTypes[] = {
    PROC_SUPER_MAGIC,     SYSFS_MAGIC,          CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,        TRACEFS_MAGIC,        SECURITYFS_MAGIC,   DEVPTS_SUPER_MAGIC,
    PSTOREFS_MAGIC,       BPF_FS_MAGIC,         EFIVARFS_MAGIC,     BINFMTFS_MAGIC,
    SELINUX_MAGIC,        SMACK_MAGIC,          NSFS_MAGIC,         RDTGROUP_SUPER_MAGIC,
    0x62656570,  // configfs
    0x65735543,  // fusectl
    0x19800202,  // mqueue
    0x67596969,  // rpc_pipefs
    0x6e667364,  // nfsd
};

// Whether the calling thread has read from a disk since it last asked: a slow listing read is
// told from one that was only preempted by the blocks the thread read meanwhile.
bool ReadFromDiskSinceAsked() {
  thread_local long blocks_read = 0;
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
  const bool read = usage.ru_inblock > blocks_read;
  blocks_read = usage.ru_inblock;
  return read;
}

bool IsKernelMade(int directory) {
  struct statfs info;
  if (fstatfs(directory, &info) != 0) return false;
  const auto type = static_cast<uint32_t>(info.f_type);
  return std::find(std::begin(kKernelMadeTypes), std::end(kKernelMadeTypes), type) !=
         std::end(kKernelMadeTypes);
}

// Refused by permissions, gone, or no directory any more (a link put in place of one): skipped
// in silence, as an unreadable or vanished entry is, whether at the open or at the reading.
bool IsSilentRefusal(int error) {
  return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR ||
         error == ELOOP;
}

EntryKind KindOfTarget(const struct stat& status, bool linked) {
  if (S_ISDIR(status.st_mode)) return linked ? EntryKind::LinkedDirectory : EntryKind::Directory;
  if (S_ISREG(status.st_mode)) return linked ? EntryKind::LinkedFile : EntryKind::RegularFile;
  return EntryKind::SpecialFile;
}

EntryKind DescribeLink(int directory, const char* name) {
  struct stat status;
  if (fstatat(directory, name, &status, 0) != 0) return EntryKind::Undescribed;
  return KindOfTarget(status, true);
}

// The listing's own type where it tells one; a status lookup only for links and for file
// systems that leave the type out.
EntryKind Describe(int directory, const char* name, unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_REG:
      return EntryKind::RegularFile;
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
      return EntryKind::SpecialFile;
    case DT_LNK:
      return DescribeLink(directory, name);
    default:
      break;
  }
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Undescribed;
  if (S_ISLNK(status.st_mode)) return DescribeLink(directory, name);
  return KindOfTarget(status, false);
}

// Root and the running user can replace anything anyway; others only through the permissions.
EntryGuard GuardOf(const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != geteuid()) return EntryGuard::None;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return EntryGuard::Full;
  return (info.st_mode & S_ISVTX) != 0 ? EntryGuard::OwnersOnly : EntryGuard::None;
}

// The guard of the walk's target as workers reach its files, by the same path again: each
// directory on the way (from "/", or from the working directory, which no path lookup redirects)
// must leave the entry that leads on to root and the running user, and no link may lie on it.
EntryGuard PathGuard(const std::string& dir) {
  std::string way = dir.starts_with('/') ? "/" : ".";
  struct stat info;
  if (lstat(way.c_str(), &info) != 0) return EntryGuard::None;
  EntryGuard guard = GuardOf(info);
  for (size_t start = 0; start < dir.size() && guard != EntryGuard::None;) {
    const size_t end = std::min(dir.find('/', start), dir.size());
    if (end > start) {
      if (way.back() != '/') way.push_back('/');
      way.append(dir, start, end - start);
      if (lstat(way.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return EntryGuard::None;
      guard = GuardOf(info);
    }
    start = end + 1;
  }
  return guard;
}

struct SavedEntry {
  std::string name;
  EntryKind kind;
};

}  // namespace

struct DirectoryListing::State {
  ListingState status = ListingState::Skipped;
  int descriptor = -1;
  FileIdentity identity;
  EntryGuard guard = EntryGuard::None;
  bool searchable = false;
  // The walk's target is itself kernel-made: a link in it never leads onto another device.
  bool in_kernel_target = false;
  bool read_failed = false;
  // What the last Next read of the records.
  BatchRead fresh = BatchRead::None;
  // While open: the records of the listing read so far.
  std::unique_ptr<char[]> records;
  size_t filled = 0;
  size_t offset = 0;
  // Once released: what was left of the listing.
  bool released = false;
  std::vector<SavedEntry> rest;
  size_t next_saved = 0;
  // The current entry.
  std::string_view name;
  EntryKind kind = EntryKind::Undescribed;

  void Take(int opened) {
    if (opened < 0) {
      status = IsSilentRefusal(errno) ? ListingState::Skipped : ListingState::Failed;
      return;
    }
    struct stat info;
    if (fstat(opened, &info) != 0) {
      close(opened);
      status = ListingState::Failed;
      return;
    }
    descriptor = opened;
    KeepAccessTime(descriptor, info.st_uid);
    identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    guard = GuardOf(info);
    status = ListingState::Open;
    // Describing an entry needs search permission on its directory: asked once, not per entry.
    searchable = faccessat(descriptor, ".", X_OK, AT_EACCESS) == 0;
  }

  void Skip() {
    close(descriptor);
    descriptor = -1;
    status = ListingState::Skipped;
  }

  // The next record of the open listing; false at its end or on a read error.
  bool ReadRecord(std::string_view& entry_name, unsigned char& type) {
    if (offset >= filled) {
      if (!records) records = std::make_unique_for_overwrite<char[]>(kRecordBytes);
      const auto start = std::chrono::steady_clock::now();
      const ssize_t count = getdents64(descriptor, records.get(), kRecordBytes);
      const bool waited =
          std::chrono::steady_clock::now() - start > kSlowRead && ReadFromDiskSinceAsked();
      if (count <= 0) {
        // Some kernel-made directories refuse their listing only when it is read.
        read_failed = count < 0 && !IsSilentRefusal(errno);
        return false;
      }
      filled = static_cast<size_t>(count);
      offset = 0;
      fresh = waited ? BatchRead::Waited : BatchRead::Cached;
    }
    const auto* record = reinterpret_cast<const struct dirent64*>(records.get() + offset);
    offset += record->d_reclen;
    entry_name = record->d_name;
    type = record->d_type;
    return true;
  }

  EntryKind DescribeRecord(std::string_view entry_name, unsigned char type) const {
    return searchable ? Describe(descriptor, entry_name.data(), type) : EntryKind::Undescribed;
  }
};

DirectoryListing::DirectoryListing(const std::string& dir) : state_(std::make_unique<State>()) {
  // What the start-up read from the disk (the program, the database) is not the walk's.
  ReadFromDiskSinceAsked();
  state_->Take(OpenPath(dir, kDirectoryFlags | NoAccessTimeFlagForAll()));
  if (state_->status == ListingState::Open) {
    state_->in_kernel_target = IsKernelMade(state_->descriptor);
    state_->guard = std::min(state_->guard, PathGuard(dir));
  }
}

// Opened relative to the parent's open listing, or by its full path once the parent has
// released its own. The file system type is asked only where the walk crosses onto another
// device, once per mount, never per entry.
DirectoryListing::DirectoryListing(const DirectoryListing& parent, std::string_view path)
    : state_(std::make_unique<State>()) {
  const State& above = *parent.state_;
  const bool linked = above.kind == EntryKind::LinkedDirectory;
  // A directory is entered without following a link put in its place since the listing: the
  // link would lead where the walk counts no link.
  const int flags = kDirectoryFlags | NoAccessTimeFlagForAll() | (linked ? 0 : O_NOFOLLOW);
  State& self = *state_;
  self.Take(above.descriptor >= 0 ? OpenAtRetrying(above.descriptor, above.name.data(), flags)
                                  : OpenPath(std::string(path), flags));
  if (self.status != ListingState::Open) return;
  self.in_kernel_target = above.in_kernel_target;
  if (linked || above.guard == EntryGuard::None) self.guard = EntryGuard::None;
  if (self.identity.device != above.identity.device &&
      (IsKernelMade(self.descriptor) || (linked && above.in_kernel_target))) {
    self.Skip();
  }
}

DirectoryListing::~DirectoryListing() {
  if (state_->descriptor >= 0) close(state_->descriptor);
}

ListingState DirectoryListing::Status() const { return state_->status; }

FileIdentity DirectoryListing::Identity() const { return state_->identity; }

EntryGuard DirectoryListing::Guard() const { return state_->guard; }

bool DirectoryListing::Next() {
  State& self = *state_;
  if (self.released) {
    if (self.next_saved == self.rest.size()) return false;
    const SavedEntry& saved = self.rest[self.next_saved++];
    self.name = saved.name;
    self.kind = saved.kind;
    return true;
  }
  unsigned char type = DT_UNKNOWN;
  self.fresh = BatchRead::None;
  if (!self.ReadRecord(self.name, type)) return false;
  self.kind = self.DescribeRecord(self.name, type);
  return true;
}

BatchRead DirectoryListing::LastBatchRead() const { return state_->fresh; }

void DirectoryListing::VisitFreshDirectories(
    const std::function<void(std::string_view)>& visit) const {
  const State& self = *state_;
  if (self.fresh == BatchRead::None) return;
  uint16_t directories[kRecordBytes / kFewestRecordBytes];
  size_t count = 0;
  for (size_t offset = 0; offset < self.filled && count < std::size(directories);) {
    const auto* record = reinterpret_cast<const struct dirent64*>(self.records.get() + offset);
    const std::string_view name = record->d_name;
    if (record->d_type == DT_DIR && name != "." && name != "..") {
      directories[count++] = static_cast<uint16_t>(offset);
    }
    offset += record->d_reclen;
  }
  while (count > 0) {
    const size_t offset = directories[--count];
    visit(reinterpret_cast<const struct dirent64*>(self.records.get() + offset)->d_name);
  }
}

bool DirectoryListing::ReadFailed() const { return state_->read_failed; }

std::string_view DirectoryListing::Name() const { return state_->name; }

EntryKind DirectoryListing::Kind() const { return state_->kind; }

// The entries are described now, while the directory is still open to look them up in.
void DirectoryListing::Release() {
  State& self = *state_;
  if (self.descriptor < 0) return;
  std::string_view entry_name;
  unsigned char type = DT_UNKNOWN;
  while (self.ReadRecord(entry_name, type)) {
    self.rest.push_back({std::string(entry_name), self.DescribeRecord(entry_name, type)});
  }
  close(self.descriptor);
  self.descriptor = -1;
  self.records.reset();
  self.released = true;
  self.fresh = BatchRead::None;
}
