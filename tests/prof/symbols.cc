/*
 * Turns raw stack addresses into function names through the dynamic symbol table, and adds up
 * sample values by those names.
 */
#include "prof/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>

namespace plx::prof::testing {

std::string FrameFunction(const RawSample& sample, size_t index) {
  if (index >= sample.stack.size()) return "";
  // A return address can lie past the end of its function when the call comes last; one byte back
  // is still inside the call.
  uintptr_t addr = sample.stack[index] - (index > 0 ? 1 : 0);
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) {
    return "";
  }
  int status = 0;
  char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Names that don't demangle, such as those of C functions, are used as they stand.
  std::string out = status == 0 && name != nullptr ? name : info.dli_sname;
  std::free(name);
  return out;
}

bool StackHas(const RawSample& sample, std::string_view name) {
  for (size_t i = 0; i < sample.stack.size(); ++i) {
    if (FrameFunction(sample, i).find(name) != std::string::npos) return true;
  }
  return false;
}

int64_t SumThrough(const RawProfile& p, std::string_view name, size_t valueIndex) {
  int64_t sum = 0;
  for (const RawSample& s : p.samples) {
    // A sample counts once, even if several of its frames match.
    if (StackHas(s, name)) sum += s.values.at(valueIndex);
  }
  return sum;
}

}  // namespace plx::prof::testing
