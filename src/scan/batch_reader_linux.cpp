#include <fcntl.h>
#include <limits.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/posix_files.h"
#include "core/test_hook.h"
#include "scan/batch_reader.h"

namespace {

// Completions are taken when the worker enters the kernel anyway; none interrupts it.
constexpr unsigned kRingFlags = IORING_SETUP_COOP_TASKRUN;
// As ReadOnlyFile::OpenRegular opens a Regular entry: looked up for its status only, a link
// not followed, and opened for reading only as the regular file found, through its own entry
// in /proc: a pipe or device put under the name since the listing is never opened. Every open
// for reading is non-blocking: a lease being broken fails it at once (the plain path then puts
// the file aside) instead of holding the ring for the lease-break time.
constexpr int kLookupFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
// A GuardedRegular entry, which only root or the running user can have replaced, is opened for
// reading by name once its status, taken by name, is a regular file's, as
// ReadOnlyFile::OpenRegular opens it.
constexpr int kDirectReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr unsigned kStatusFields =
    STATX_TYPE | STATX_SIZE | STATX_INO | STATX_UID | STATX_MTIME | STATX_CTIME;

// A request's user data: the slot's index, shifted, and which of the slot's requests it is.
enum Request : uint64_t { kMain = 0, kTail = 1, kClose = 2 };
constexpr int kRequestBits = 2;

bool IsSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

bool ForcedOff() { return IsSet("QUOLM_NO_IO_URING"); }

bool Required() { return IsSet("QUOLM_REQUIRE_IO_URING"); }

// The tests of the batched path set QUOLM_REQUIRE_IO_URING: a ring refused there would quietly
// test the plain path instead, so the refusal ends the program, saying what the kernel said.
void RequireWhereAsked(int error, const char* what) {
  if (error == 0 || !Required()) return;
  std::fprintf(stderr, "io_uring: %s (%s), and QUOLM_REQUIRE_IO_URING is set\n", what,
               std::strerror(error));
  std::abort();
}

bool SupportsOperations(io_uring& ring) {
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  if (probe == nullptr) return false;
  bool all = true;
  for (int operation : {IORING_OP_OPENAT, IORING_OP_STATX, IORING_OP_READ, IORING_OP_CLOSE}) {
    all = all && io_uring_opcode_supported(probe, operation);
  }
  io_uring_free_probe(probe);
  return all;
}

// A ring of the given entries set up (0), or the error that refused it. Where the ring is
// required, a refusal for want of memory, which a busy machine gives for a moment (ENOMEM,
// EAGAIN), is asked again a few times, a little later each time, before it ends the program.
int SetUpRing(io_uring& ring, unsigned entries, io_uring_params& params) {
  constexpr int kTries = 5;
  const io_uring_params asked = params;
  int error = -io_uring_queue_init_params(entries, &ring, &params);
  for (int attempt = 1; attempt < kTries && error != 0 && Required(); ++attempt) {
    if (error != ENOMEM && error != EAGAIN && error != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    params = asked;
    error = -io_uring_queue_init_params(entries, &ring, &params);
  }
  return error;
}

// 0 when a ring works, else why not. Refusals show here: no such system call (old kernel,
// seccomp), or not permitted (kernel.io_uring_disabled, seccomp).
int RingRefusal() {
  io_uring ring;
  io_uring_params params{};
  params.flags = kRingFlags;
  if (const int error = SetUpRing(ring, 4, params); error != 0) return error;
  const bool works = (params.features & IORING_FEAT_CQE_SKIP) != 0 && SupportsOperations(ring);
  io_uring_queue_exit(&ring);
  return works ? 0 : EOPNOTSUPP;
}

// Some file systems fail, rather than postpone, a read of a file opened O_NONBLOCK (as a
// GuardedRegular entry is) when the disk must be waited for; once the file is known to be
// regular, waiting is harmless.
void ClearNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
}

// A read asked for only what the page cache holds would have waited for the disk, or came back
// short with the part of the range it held (a file that shrank shows on the read that waits).
bool WouldWait(int result, int64_t length) {
  return result == -EAGAIN || (result >= 0 && result < length);
}

FileStatus StatusOf(const struct statx& info) {
  FileStatus status;
  status.size = static_cast<int64_t>(info.stx_size);
  status.regular = S_ISREG(info.stx_mode);
  status.identity = {makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
  status.owner = info.stx_uid;
  status.permissions = info.stx_mode & 07777;
  status.modified_ns = Nanoseconds(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
  status.changed_ns = Nanoseconds(info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec);
  return status;
}

}  // namespace

bool BatchIoAvailable() {
  if (ForcedOff()) return false;
  static const int refusal = RingRefusal();
  RequireWhereAsked(refusal, "refused by this system");
  return refusal == 0;
}

// A file's way through the ring, one step at a time: a step's requests all complete before the
// next step is queued.
enum class Step { Check, Open, Status, Reopen, Read, Finished };

struct Slot {
  BatchedFile file;
  Step step = Step::Finished;
  int pending = 0;  // requests of this step not completed yet
  int result = 0;   // of the step's main request
  int tail_result = 0;
  bool cached_only = false;  // the reads ask only for what the page cache holds
  int found = -1;  // the entry as first opened: for its status only, or GuardedRegular for reading
  FileIdentity checked;  // a GuardedRegular entry's, from its status taken by name
  // found's name in /proc/self/fd, read by the kernel when the reopen is submitted
  char found_name[kDescriptorNameBytes];
  struct statx info;
  unsigned char head[kFingerprintEdgeBytes];
  unsigned char tail[kFingerprintEdgeBytes];
};

struct TBatchReader::Ring {
  explicit Ring(int depth);
  ~Ring();

  void Start(int index);
  void ReleaseHandedOut();
  int TakeOldestFinished();
  void Flush();
  void Drain();

  io_uring_sqe* NextRequest();
  void Track(io_uring_sqe* request, int index, Request kind);
  void QueueCheck(int index);
  void QueueOpen(int index);
  void QueueStatus(int index);
  void QueueReopen(int index);
  void QueueReads(int index);
  void QueueDropFromCache(int descriptor, int64_t uncached_from);
  void QueueClose(int descriptor);
  int Wait();
  void Reap(bool advance);
  void Record(uint64_t data, int result);
  void Advance(int index);
  void AfterCheck(Slot& slot, int index);
  void AfterOpen(Slot& slot, int index);
  void AfterStatus(Slot& slot, int index);
  void AfterReopen(Slot& slot, int index);
  void AfterRead(Slot& slot, int index);
  void Opened(Slot& slot, int index, int descriptor);

  io_uring ring;
  bool ready = false;
  std::vector<Slot> slots;
  std::vector<int> free;
  // Submitted and not handed out yet, oldest first (circular).
  std::vector<int> order;
  size_t order_head = 0;
  size_t order_count = 0;
  int handed_out = -1;
  int requests_in_flight = 0;
  std::vector<int> advancing;  // slots whose step completed in one reaping
};

TBatchReader::Ring::Ring(int depth) : slots(depth), order(depth) {
  free.reserve(depth);
  for (int index = depth - 1; index >= 0; --index) free.push_back(index);
  advancing.reserve(depth);
  io_uring_params params{};
  params.flags = kRingFlags;
  // Room for every slot's reads and the closes queued between two submissions.
  const int error = SetUpRing(ring, static_cast<unsigned>(depth) * 4, params);
  ready = error == 0;
  RequireWhereAsked(error, "a worker's ring could not be set up");
}

TBatchReader::Ring::~Ring() {
  if (ready) io_uring_queue_exit(&ring);
}

// What is not a Regular entry, or longer than one open takes, is left to the plain path.
void TBatchReader::Ring::Start(int index) {
  order[(order_head + order_count++) % order.size()] = index;
  const BatchedFile& file = slots[index].file;
  const bool regular = file.type == EntryType::Regular || file.type == EntryType::GuardedRegular;
  if (file.type == EntryType::GuardedRegular && file.path.size() < PATH_MAX) {
    QueueCheck(index);
  } else if (regular && file.path.size() < PATH_MAX) {
    QueueOpen(index);
  } else {
    slots[index].step = Step::Finished;
  }
}

void TBatchReader::Ring::ReleaseHandedOut() {
  if (handed_out < 0) return;
  BatchedFile& file = slots[handed_out].file;
  if (file.descriptor_ >= 0) {
    QueueDropFromCache(file.descriptor_, std::exchange(file.uncached_from_, -1));
    QueueClose(std::exchange(file.descriptor_, -1));
  }
  free.push_back(std::exchange(handed_out, -1));
}

int TBatchReader::Ring::TakeOldestFinished() {
  const int oldest = order[order_head];
  while (slots[oldest].step != Step::Finished) {
    if (const int error = Wait(); error != 0) {
      throw std::system_error(error, std::generic_category(), "io_uring");
    }
    Reap(true);
  }
  order_head = (order_head + 1) % order.size();
  --order_count;
  return handed_out = oldest;
}

void TBatchReader::Ring::Flush() { io_uring_submit(&ring); }

// Requests in flight write into the slots, so they must complete before the slots go; what they
// opened is closed here.
void TBatchReader::Ring::Drain() {
  while (requests_in_flight > 0 && Wait() == 0) Reap(false);
  for (Slot& slot : slots) {
    const bool opening = slot.step == Step::Open || slot.step == Step::Reopen;
    if (opening && slot.pending == 0 && slot.result >= 0) close(slot.result);
    if (slot.found >= 0) close(std::exchange(slot.found, -1));
    if (slot.file.descriptor_ >= 0) close(std::exchange(slot.file.descriptor_, -1));
  }
  Flush();
}

io_uring_sqe* TBatchReader::Ring::NextRequest() {
  io_uring_sqe* request = io_uring_get_sqe(&ring);
  if (request == nullptr) {
    Flush();
    request = io_uring_get_sqe(&ring);
  }
  if (request == nullptr) throw std::system_error(EBUSY, std::generic_category(), "io_uring");
  return request;
}

void TBatchReader::Ring::Track(io_uring_sqe* request, int index, Request kind) {
  io_uring_sqe_set_data64(request, static_cast<uint64_t>(index) << kRequestBits | kind);
  ++slots[index].pending;
  ++requests_in_flight;
}

void TBatchReader::Ring::QueueCheck(int index) {
  Slot& slot = slots[index];
  slot.step = Step::Check;
  io_uring_sqe* request = NextRequest();
  io_uring_prep_statx(request, AT_FDCWD, slot.file.path.c_str(), AT_SYMLINK_NOFOLLOW,
                      kStatusFields, &slot.info);
  Track(request, index, kMain);
}

void TBatchReader::Ring::QueueOpen(int index) {
  Slot& slot = slots[index];
  slot.step = Step::Open;
  io_uring_sqe* request = NextRequest();
  const int flags = slot.file.type == EntryType::GuardedRegular
                        ? kDirectReadFlags | NoAccessTimeFlagForAll()
                        : kLookupFlags;
  io_uring_prep_openat(request, AT_FDCWD, slot.file.path.c_str(), flags, 0);
  Track(request, index, kMain);
}

void TBatchReader::Ring::QueueStatus(int index) {
  Slot& slot = slots[index];
  slot.step = Step::Status;
  io_uring_sqe* request = NextRequest();
  io_uring_prep_statx(request, slot.found, "", AT_EMPTY_PATH, kStatusFields, &slot.info);
  Track(request, index, kMain);
}

void TBatchReader::Ring::QueueReopen(int index) {
  Slot& slot = slots[index];
  slot.step = Step::Reopen;
  DescriptorName(slot.found, slot.found_name);
  io_uring_sqe* request = NextRequest();
  io_uring_prep_openat(request, OwnDescriptorsDirectory(), slot.found_name,
                       kReadFlags | NoAccessTimeFlag(slot.info.stx_uid), 0);
  Track(request, index, kMain);
}

// Linked: a head read that comes back short (the file shrank) cancels the tail read, as
// ComputeFingerprint gives up after it.
void TBatchReader::Ring::QueueReads(int index) {
  Slot& slot = slots[index];
  slot.step = Step::Read;
  slot.tail_result = 0;
  const int64_t size = slot.file.status.size;
  const int descriptor = slot.file.descriptor_;
  io_uring_sqe* head = NextRequest();
  const auto head_length = static_cast<unsigned>(std::min(size, kFingerprintEdgeBytes));
  io_uring_prep_read(head, descriptor, slot.head, head_length, 0);
  head->rw_flags = slot.cached_only ? RWF_NOWAIT : 0;
  Track(head, index, kMain);
  if (size <= kFingerprintEdgeBytes) return;
  head->flags |= IOSQE_IO_LINK;
  io_uring_sqe* tail = NextRequest();
  io_uring_prep_read(tail, descriptor, slot.tail, kFingerprintEdgeBytes,
                     static_cast<uint64_t>(size - kFingerprintEdgeBytes));
  tail->rw_flags = head->rw_flags;
  Track(tail, index, kTail);
}

// As ReadOnlyFile::Close drops what its reads brought into the page cache; linked to the close
// queued next, which must not run before it. Belongs to no slot, as the close.
void TBatchReader::Ring::QueueDropFromCache(int descriptor, int64_t uncached_from) {
  static const int64_t page = sysconf(_SC_PAGESIZE);
  if (uncached_from < 0) return;
  io_uring_sqe* request = NextRequest();
  io_uring_prep_fadvise(request, descriptor, static_cast<uint64_t>(uncached_from - uncached_from % page), 0,
                        POSIX_FADV_DONTNEED);
  request->flags |= IOSQE_CQE_SKIP_SUCCESS | IOSQE_IO_LINK;
  io_uring_sqe_set_data64(request, kClose);
}

// Belongs to no slot: only a failed close completes, and nothing waits for it.
void TBatchReader::Ring::QueueClose(int descriptor) {
  io_uring_sqe* request = NextRequest();
  io_uring_prep_close(request, descriptor);
  request->flags |= IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(request, kClose);
}

// Submits what is queued and waits for a completion; 0, or the error that broke the ring.
int TBatchReader::Ring::Wait() {
  const int submitted = io_uring_submit_and_wait(&ring, 1);
  const bool transient = submitted == -EINTR || submitted == -EAGAIN || submitted == -EBUSY;
  return submitted < 0 && !transient ? -submitted : 0;
}

void TBatchReader::Ring::Reap(bool advance) {
  advancing.clear();
  io_uring_cqe* completion;
  unsigned head;
  unsigned seen = 0;
  io_uring_for_each_cqe(&ring, head, completion) {
    ++seen;
    Record(completion->user_data, completion->res);
  }
  io_uring_cq_advance(&ring, seen);
  if (!advance) return;
  for (int index : advancing) Advance(index);
}

void TBatchReader::Ring::Record(uint64_t data, int result) {
  const uint64_t kind = data & ((1u << kRequestBits) - 1);
  if (kind == kClose) return;
  const int index = static_cast<int>(data >> kRequestBits);
  Slot& slot = slots[index];
  (kind == kTail ? slot.tail_result : slot.result) = result;
  --requests_in_flight;
  if (--slot.pending == 0) advancing.push_back(index);
}

void TBatchReader::Ring::Advance(int index) {
  Slot& slot = slots[index];
  switch (slot.step) {
    case Step::Check:
      return AfterCheck(slot, index);
    case Step::Open:
      return AfterOpen(slot, index);
    case Step::Status:
      return AfterStatus(slot, index);
    case Step::Reopen:
      return AfterReopen(slot, index);
    case Step::Read:
      return AfterRead(slot, index);
    case Step::Finished:
      return;
  }
}

// A link left to the plain path, which looks it up; anything but a regular file is not opened.
void TBatchReader::Ring::AfterCheck(Slot& slot, int index) {
  if (slot.result != 0 || !S_ISREG(slot.info.stx_mode)) {
    slot.step = Step::Finished;
    return;
  }
  slot.checked = StatusOf(slot.info).identity;
  TestHook("before-direct-open", slot.file.path);
  QueueOpen(index);
}

void TBatchReader::Ring::AfterOpen(Slot& slot, int index) {
  if (slot.result < 0) {
    slot.step = Step::Finished;
    return;
  }
  slot.found = slot.result;
  QueueStatus(index);
}

// Devices, pipes, sockets and links are never opened for reading; a GuardedRegular entry opened
// is kept only as the file its status by name showed.
void TBatchReader::Ring::AfterStatus(Slot& slot, int index) {
  const bool guarded = slot.file.type == EntryType::GuardedRegular;
  if (slot.result != 0 || !S_ISREG(slot.info.stx_mode) ||
      (guarded && StatusOf(slot.info).identity != slot.checked)) {
    QueueClose(std::exchange(slot.found, -1));
    slot.step = Step::Finished;
    return;
  }
  slot.file.status = StatusOf(slot.info);
  if (guarded) {
    KeepAccessTime(slot.found, slot.info.stx_uid);
    return Opened(slot, index, slot.found);
  }
  QueueReopen(index);
}

// An empty file has nothing to read.
void TBatchReader::Ring::AfterReopen(Slot& slot, int index) {
  QueueClose(std::exchange(slot.found, -1));
  if (slot.result < 0) {
    slot.file.status = {};
    slot.step = Step::Finished;
    return;
  }
  Opened(slot, index, slot.result);
}

void TBatchReader::Ring::Opened(Slot& slot, int index, int descriptor) {
  slot.found = -1;
  slot.file.descriptor_ = descriptor;
  slot.file.opened = true;
  if (slot.file.status.size > 0) {
    slot.cached_only = true;
    QueueReads(index);
  } else {
    slot.step = Step::Finished;
  }
}

// As ReadCachedFirst: the first reads take only what the page cache holds (a file opened
// without blocking alone does not stop the ring from waiting for the disk). One that would
// have waited marks the file as not in the cache from there on; then, or where the file system
// refuses the flag, both reads go again, waiting.
void TBatchReader::Ring::AfterRead(Slot& slot, int index) {
  const int64_t size = slot.file.status.size;
  const bool head_waits = WouldWait(slot.result, std::min(size, kFingerprintEdgeBytes));
  const bool tail_waits =
      size > kFingerprintEdgeBytes && WouldWait(slot.tail_result, kFingerprintEdgeBytes);
  const bool refused = slot.result == -EOPNOTSUPP || slot.tail_result == -EOPNOTSUPP;
  if (std::exchange(slot.cached_only, false) && (head_waits || tail_waits || refused)) {
    ClearNonBlocking(slot.file.descriptor_);
    if (head_waits || tail_waits) {
      slot.file.uncached_from_ = head_waits ? 0 : size - kFingerprintEdgeBytes;
    }
    return QueueReads(index);
  }
  slot.file.fingerprint =
      FingerprintFromEdges(size, slot.head, slot.result, slot.tail, slot.tail_result);
  slot.step = Step::Finished;
}

TBatchReader::TBatchReader(int depth) : ring_(std::make_unique<Ring>(depth)) {}

TBatchReader::~TBatchReader() {
  if (ring_->ready) ring_->Drain();
}

bool TBatchReader::IsReady() const { return ring_->ready; }

// The file handed out last gives its slot back with the next Submit.
int TBatchReader::Room() const {
  return static_cast<int>(ring_->free.size()) + (ring_->handed_out >= 0 ? 1 : 0);
}

bool TBatchReader::IsIdle() const { return ring_->order_count == 0; }

void TBatchReader::Submit(std::string path, EntryType type) {
  Ring& ring = *ring_;
  ring.ReleaseHandedOut();
  const int index = ring.free.back();
  ring.free.pop_back();
  BatchedFile& file = ring.slots[index].file;
  file.path = std::move(path);
  file.type = type;
  file.opened = false;
  file.uncached_from_ = -1;
  file.status = {};
  file.fingerprint = {};
  ring.Start(index);
}

BatchedFile* TBatchReader::NextFinished() {
  Ring& ring = *ring_;
  ring.ReleaseHandedOut();
  if (ring.order_count == 0) {
    ring.Flush();  // the closes just queued
    return nullptr;
  }
  return &ring.slots[ring.TakeOldestFinished()].file;
}
