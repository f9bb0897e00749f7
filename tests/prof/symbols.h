// Test helpers: function names of raw profile addresses (from the program's exported
// symbols), and the samples whose stacks pass through a function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "prof/raw_profile.h"

// For the functions a test looks for by name: never inlined, and with g++ never cloned
// under another (local) name either.
#if defined(__clang__)
#define PLX_KEEP_FRAME [[gnu::noinline]]
#else
#define PLX_KEEP_FRAME [[gnu::noipa]]
#endif

namespace plx::prof::testing {

// The demangled name of the function holding `stack[index]` (return addresses, all but
// the first, are looked up one byte earlier); "" when unknown.
std::string FrameFunction(const RawSample& sample, size_t index);

// Whether any frame's function name contains `name`.
bool StackHas(const RawSample& sample, std::string_view name);

// Sum of values[valueIndex] over samples whose stacks pass through `name`.
int64_t SumThrough(const RawProfile& p, std::string_view name, size_t valueIndex);

}  // namespace plx::prof::testing
