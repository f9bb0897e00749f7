// Linked into copies of existing benchmark programs to measure what profiling costs them:
// with PLX_BENCH_PROFILE=cpu or heap in the environment, a recorder of that type runs from
// before main until the program exits (its samples are never collected: the cost measured
// is taking them). Without the variable nothing runs, which for "heap" still measures the
// replaced allocation operators while switched off.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "prof/cpu_recorder.h"
#include "prof/heap_recorder.h"

namespace {

std::unique_ptr<plx::prof::Recorder> StartFromEnvironment() {
  const char* type = std::getenv("PLX_BENCH_PROFILE");
  if (type == nullptr || *type == '\0') return nullptr;
  std::unique_ptr<plx::prof::Recorder> r;
  if (std::strcmp(type, "cpu") == 0) r = plx::prof::MakeCpuRecorder();
  if (std::strcmp(type, "heap") == 0) r = plx::prof::MakeHeapRecorder();
  if (r == nullptr) {
    std::fprintf(stderr, "PLX_BENCH_PROFILE: unknown type %s\n", type);
    std::exit(2);
  }
  if (auto err = r->Start(); !err.ok()) {
    std::fprintf(stderr, "PLX_BENCH_PROFILE: %s\n", err.message().c_str());
    std::exit(2);
  }
  std::fprintf(stderr, "profiling: %s\n", type);
  return r;
}

// Leaked on purpose: stopping at exit would race the program's own teardown.
[[maybe_unused]] plx::prof::Recorder* const gRecorder = StartFromEnvironment().release();

}  // namespace
