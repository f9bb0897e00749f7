/*
 * Adds one to the calling thread's counter on each allocation call, then hands the call to glibc's
 * own entry point, so counting needs no lock.
 */
#include "prof/malloc_counter.h"

#include <cstddef>

#include "core/sanitizer.h"

namespace {
// Constant initialization matters: malloc can run before any constructor has.
constinit thread_local uint64_t tCalls = 0;
}  // namespace

namespace plx::prof::testing {

#ifdef PLX_SANITIZER_ALLOCATOR
bool Counting() {
  return false;
}
#else
bool Counting() {
  return true;
}
#endif
uint64_t ThreadMallocCalls() {
  return tCalls;
}

}  // namespace plx::prof::testing

#ifndef PLX_SANITIZER_ALLOCATOR
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n) {
  ++tCalls;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  ++tCalls;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  ++tCalls;
  return __libc_realloc(p, n);
}
}
#endif
