#include "proc/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

namespace plx::proc {

namespace {

// backtrace_symbols gives "binary(mangled+0xoff) [0xaddr]"; shows the name readable.
std::string Demangled(std::string_view frame) {
  size_t open = frame.find('(');
  size_t plus = frame.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) {
    std::free(name);
    return std::string(frame);
  }
  std::string out = std::string(frame.substr(0, open + 1)) + name + std::string(frame.substr(plus));
  std::free(name);
  return out;
}

}  // namespace

std::string CurrentStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out += names != nullptr ? Demangled(names[i]) : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace plx::proc
