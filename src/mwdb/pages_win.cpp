#include <windows.h>

#include <new>

#include "mwdb/pages.h"

// Committed memory is zero-filled and becomes resident only when touched. Large pages need a
// privilege that a scanner's user does not hold, so they are not asked for.
void* AllocatePages(size_t bytes, bool /*large_pages*/) {
  void* pages = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) throw std::bad_alloc();
  return pages;
}

void FreePages(void* pages, size_t /*bytes*/) { VirtualFree(pages, 0, MEM_RELEASE); }
