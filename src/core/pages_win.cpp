#include <windows.h>

#include <new>

#include "core/pages.h"

// Committed memory is zero-filled and becomes resident only when touched; the system offers no
// cheap way to fault in fresh memory ahead.
void* AllocatePages(size_t bytes, bool /*prefault*/) {
  void* pages = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) throw std::bad_alloc();
  return pages;
}

void PrefaultPages(void* /*start*/, size_t /*bytes*/) {}

void FreePages(void* pages, size_t /*bytes*/) { VirtualFree(pages, 0, MEM_RELEASE); }
