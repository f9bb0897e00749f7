#include "proc/stack.h"

#include <execinfo.h>

#include <cstdlib>

namespace plx::proc {

std::string CurrentStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace plx::proc
