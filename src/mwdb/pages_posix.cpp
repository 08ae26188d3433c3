#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "mwdb/pages.h"

namespace {

// The transparent large page of x86-64 Linux.
constexpr size_t kLargePageBytes = 2 * 1024 * 1024;
constexpr size_t kPageBytes = 4096;

}  // namespace

void* AllocatePages(size_t bytes, bool large_pages) {
  if (!large_pages || bytes < kLargePageBytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return pages;
  }
  // Large pages need an aligned range: map one page more, then give back what lies outside.
  const size_t mapped = bytes + kLargePageBytes;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kLargePageBytes - 1) & ~(uintptr_t{kLargePageBytes} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + mapped;
  const uintptr_t used_end = aligned + ((bytes + kPageBytes - 1) & ~(kPageBytes - 1));
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  void* pages = reinterpret_cast<void*>(aligned);
  // Only advice: without large pages the block still works with small ones.
  madvise(pages, bytes, MADV_HUGEPAGE);
  return pages;
}

void FreePages(void* pages, size_t bytes) { munmap(pages, bytes); }
