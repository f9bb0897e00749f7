/*
 * Computes in batches of 200000 steps until the calling thread's own CPU clock has advanced by the
 * given amount; time spent off the processor doesn't count.
 */
#include "prof/spin.h"

#include <time.h>

namespace plx::prof::testing {

PLX_KEEP_FRAME double SpinOnCpuForTest(std::chrono::nanoseconds cpu) {
  auto used = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto end = used() + cpu;
  volatile double x = 1.0;
  while (used() < end) {
    for (int i = 0; i < 200000; ++i) x = x * 1.0000001 + 0.000001;
  }
  return x;
}

}  // namespace plx::prof::testing
