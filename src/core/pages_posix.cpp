#include <sys/mman.h>

#include <new>

#include "core/pages.h"

// No large-page advice: on a machine whose free memory is fragmented, assembling large pages
// made single loads of a large database up to half again as slow, for no gain in the median.
void* AllocatePages(size_t bytes, bool prefault) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prefault ? MAP_POPULATE : 0);
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

// Kernels before 5.14 lack the advice and fault the pages one by one as they are written.
void PrefaultPages(void* start, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  madvise(start, bytes, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)bytes;
#endif
}

void FreePages(void* pages, size_t bytes) { munmap(pages, bytes); }
