// The recorders' unit costs. BM_NewDelete: one operator new + delete pair with the heap
// recorder's operators linked in, run as is (switched off) and with PLX_BENCH_PROFILE=heap
// (sampling); new_delete_plain_bench is the same without them. BM_CaptureStack: one stack
// capture, which is most of what the cpu recorder's signal handler does per sample.
#include <benchmark/benchmark.h>

#include <cstdint>

#ifdef PLX_WITH_RECORDERS
#include "prof/stack_capture.h"
#endif

namespace {

void BM_NewDelete(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NewDelete)->Arg(16)->Arg(256)->Arg(4096);

#ifdef PLX_WITH_RECORDERS
// Captures at `depth` calls below the benchmark loop.
[[gnu::noinline]] int CaptureBelow(int depth, uintptr_t* out) {
  if (depth > 0) {
    int n = CaptureBelow(depth - 1, out);
    benchmark::DoNotOptimize(n);
    return n;
  }
  return plx::prof::CaptureStack(out, 64, 0);
}

void BM_CaptureStack(benchmark::State& state) {
  uintptr_t frames[64];
  for (auto _ : state)
    benchmark::DoNotOptimize(CaptureBelow(static_cast<int>(state.range(0)), frames));
}
BENCHMARK(BM_CaptureStack)->Arg(10)->Arg(30);
#endif

}  // namespace

BENCHMARK_MAIN();
