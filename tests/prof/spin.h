// Test helper: a function that keeps this thread on the processor for `cpu` of its own CPU
// time, kept as a frame of its own so that profiles name it.
#pragma once

#include <chrono>

#include "prof/symbols.h"

namespace plx::prof::testing {

PLX_KEEP_FRAME double SpinOnCpuForTest(std::chrono::nanoseconds cpu);

}  // namespace plx::prof::testing
