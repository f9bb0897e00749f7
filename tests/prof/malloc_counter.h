// Counts the C allocator's calls made by the calling thread. The test program replaces
// malloc, calloc and realloc with counting forwarders to the C library's own allocator;
// sanitizer builds keep the sanitizer's allocator and count nothing (Counting() false).
#pragma once

#include <cstdint>

namespace plx::prof::testing {

bool Counting();
uint64_t ThreadMallocCalls();

}  // namespace plx::prof::testing
