#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite in a Release build (benchmarks are built and must start);
#   2. the concurrency tests again under ThreadSanitizer;
#   3. the parser and codec tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   4. each fuzz target briefly (clang, libFuzzer).
# Build trees live in build/; set PLX_JOBS to change the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs="${PLX_JOBS:-$(nproc)}"
configure() {  # dir, extra cmake args...
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
}
mkdir -p build

echo "== build and test (Release)"
configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
(cd build/release && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== benchmarks start (full runs are by hand: their sizes take minutes)"
for b in build/release/bench/*/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_list_tests >/dev/null || { echo "benchmark failed to start: $b"; exit 1; }
done

echo "== concurrency tests under ThreadSanitizer"
# Sanitizer builds: -O1 with line tables only (-g1), which keeps them quick to compile while
# reports still name files and lines.
san_flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" -DPLX_BENCH=OFF)
configure build/tsan "${san_flags[@]}" -DPLX_SANITIZE=thread
# shellcheck disable=SC2046
cmake --build build/tsan -j "$jobs" --target $(cat build/tsan/tests-concurrency.txt)
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../../tests/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -L concurrency --timeout 300)

echo "== parser and codec tests under AddressSanitizer + UBSan"
configure build/asan "${san_flags[@]}" -DPLX_SANITIZE=address
# shellcheck disable=SC2046
cmake --build build/asan -j "$jobs" --target $(cat build/asan/tests-unit.txt)
(cd build/asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --output-on-failure -j "$jobs" -L unit --timeout 300)

if ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  echo "== fuzz targets, briefly"
  CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=None \
    "-DCMAKE_CXX_FLAGS=-O1 -g1" -DPLX_FUZZ=ON -DPLX_BENCH=OFF
  # Only the fuzz targets: their libraries are instrumented, the tests are not needed here.
  # shellcheck disable=SC2046
  cmake --build build/fuzz -j "$jobs" --target $(cat build/fuzz/fuzz-targets.txt)
  for f in build/fuzz/fuzz/*/*_fuzz; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name%_fuzz}"
    mkdir -p "build/fuzz/corpus-$name"
    args=("build/fuzz/corpus-$name")
    [ -d "$corpus" ] && args+=("$corpus")
    "$f" -max_total_time="${PLX_FUZZ_SECONDS:-10}" -print_final_stats=0 "${args[@]}" \
      >"build/fuzz/$name.log" 2>&1 || { tail -40 "build/fuzz/$name.log"; exit 1; }
    echo "$name: clean"
  done
fi
echo "== all tests passed"
