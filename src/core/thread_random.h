// ThreadRandom: a fast pseudo-random 64-bit number from a generator of the calling thread's
// own, for sampling decisions and random choices (never for anything secret). It takes no
// lock and never allocates, so allocation hooks and waiting primitives may call it. Each
// thread's generator is seeded on first use from a process-wide counter, the clock and the
// thread's own address, so threads started one after another draw different numbers.
#pragma once

#include <cstdint>

namespace plx::core {

uint64_t ThreadRandom();

}  // namespace plx::core
