#include "core/thread_priority.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace plx::core {

void LowerThreadPriority(int steps) {
#if defined(__linux__)
  // On Linux the nice value is the thread's own, addressed by its thread id.
  const id_t self = static_cast<id_t>(::gettid());
  ::setpriority(PRIO_PROCESS, self, std::min(ThreadNiceValue() + steps, 19));
#else
  (void)steps;
#endif
}

int ThreadNiceValue() {
#if defined(__linux__)
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
#else
  return 0;
#endif
}

}  // namespace plx::core
