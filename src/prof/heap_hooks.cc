// The replaceable global allocation operators. Linked into every program that links the
// heap recorder, they forward to the C allocator and, while a heap recorder runs, report
// each allocation and free to it. Sanitizers bring their own operators (for leak, bounds
// and mismatch checks), so sanitizer builds keep those and this file only says so.
#include <cstdlib>
#include <new>

#include "core/sanitizer.h"
#include "prof/heap_sampler.h"

namespace plx::prof::heap_internal {

#ifdef PLX_SANITIZER_ALLOCATOR
const bool kHooksReplaced = false;
#else
const bool kHooksReplaced = true;
#endif

}  // namespace plx::prof::heap_internal

#ifndef PLX_SANITIZER_ALLOCATOR

namespace {

using plx::prof::heap_internal::gSampling;
using plx::prof::heap_internal::OnAllocate;
using plx::prof::heap_internal::OnFree;

// What the standard asks of operator new: retry through the new-handler, then throw.
// Always inlined, so that the sampler finds the operator itself one frame up.
[[gnu::always_inline]] inline void* AllocateOrNull(size_t size, size_t align) {
  if (size == 0) size = 1;
  while (true) {
    void* p = nullptr;
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      p = std::malloc(size);
    } else if (::posix_memalign(&p, align, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) {
      if (gSampling.load(std::memory_order_relaxed)) OnAllocate(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

[[gnu::always_inline]] inline void* Allocate(size_t size, size_t align) {
  void* p = AllocateOrNull(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

[[gnu::always_inline]] inline void* AllocateNoThrow(size_t size, size_t align) noexcept {
  try {
    return AllocateOrNull(size, align);
  } catch (...) {
    return nullptr;  // a new-handler may throw; the nothrow forms report that as null
  }
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  if (gSampling.load(std::memory_order_relaxed)) OnFree(p);
  std::free(p);
}

constexpr size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(size_t n) {
  return Allocate(n, kDefault);
}
void* operator new[](size_t n) {
  return Allocate(n, kDefault);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(n, kDefault);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(n, kDefault);
}
void* operator new(size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a));
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(n, static_cast<size_t>(a));
}

void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(p);
}

#endif  // PLX_SANITIZER_ALLOCATOR
