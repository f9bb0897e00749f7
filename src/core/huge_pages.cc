/*
 * Maps anonymous memory in whole, aligned huge pages by mapping one page too many and trimming
 * both ends, and keeps a process-wide count of the bytes held. Unmapping recomputes the rounded
 * size, so it needs the byte count given when mapping.
 */
#include "core/huge_pages.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace plx::core {
namespace {

std::atomic<size_t> mapped{0};

}  // namespace

void* MapHugePages(size_t bytes) {
  const size_t size = HugePagesFor(bytes);
  // One huge page more than asked, so that an aligned run lies within; the rest goes back.
  const size_t span = size + kHugePageBytes;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  char* const base = static_cast<char*>(p);
  // With base 0.5 MiB past a boundary, lead is 1.5 MiB and the tail 0.5 MiB. The outer modulo
  // turns a full 2 MiB into 0 when base is already aligned.
  const size_t lead =
      (kHugePageBytes - reinterpret_cast<uintptr_t>(base) % kHugePageBytes) % kHugePageBytes;
  char* const start = base + lead;
  if (lead > 0) ::munmap(base, lead);
  if (const size_t tail = span - lead - size; tail > 0) ::munmap(start + size, tail);
#if defined(MADV_HUGEPAGE)
  ::madvise(start, size, MADV_HUGEPAGE);  // advice only
#endif
  mapped.fetch_add(size, std::memory_order_relaxed);
  return start;
}

void UnmapHugePages(void* at, size_t bytes) noexcept {
  ::munmap(at, HugePagesFor(bytes));
  mapped.fetch_sub(HugePagesFor(bytes), std::memory_order_relaxed);
}

size_t MappedHugePageBytes() {
  return mapped.load(std::memory_order_relaxed);
}

}  // namespace plx::core
