#!/usr/bin/env bash
# Installs what is missing, checks the house rules, builds, and runs every test:
#   1. formatting of every tracked source (clang-format);
#   2. the whole suite, benchmarks and tools built with clang under AddressSanitizer +
#      UndefinedBehaviorSanitizer, with thread-safety analysis and warnings as errors;
#      every test runs, every benchmark must start;
#   3. the concurrency tests again, built with g++ under ThreadSanitizer (warnings as
#      errors: the second compiler sees what the first misses);
#   4. each fuzz target briefly (clang, libFuzzer).
# Each stage prints its time. Build trees live in build/; PLX_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage_start=$SECONDS
stage() {  # name: ends the previous stage (printing its time) and starts the next
  if [ -n "${stage_name:-}" ]; then
    echo "== ${stage_name}: $((SECONDS - stage_start)) s"
  fi
  stage_name="$1"
  stage_start=$SECONDS
  [ -n "$1" ] && echo "== $1"
  return 0
}

stage "install dependencies"
scripts/install-deps.sh

jobs="${PLX_JOBS:-$(nproc)}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
configure() {  # dir, extra cmake args...
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
}
mkdir -p build
# Sanitizer builds: -O1 with line tables only (-g1), which keeps them quick to compile while
# reports still name files and lines.
san_flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" -DPLX_WERROR=ON)

stage "format check"
scripts/check-format.sh

stage "build (clang, AddressSanitizer + UBSan)"
CC=clang-16 CXX=clang++-16 configure build/asan "${san_flags[@]}" -DPLX_SANITIZE=address
cmake --build build/asan -j "$jobs"

stage "whole suite (AddressSanitizer + UBSan)"
(cd build/asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --output-on-failure -j "$jobs" --timeout 300)
# Full benchmark runs take minutes and belong to a quiet optimised build; here each must start.
for b in build/asan/bench/*/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_list_tests >/dev/null || { echo "benchmark failed to start: $b"; exit 1; }
done

stage "build (g++, ThreadSanitizer)"
configure build/tsan "${san_flags[@]}" -DPLX_BENCH=OFF -DPLX_SANITIZE=thread
# shellcheck disable=SC2046
cmake --build build/tsan -j "$jobs" --target $(cat build/tsan/tests-concurrency.txt)

stage "concurrency tests (ThreadSanitizer)"
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../../tests/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -L concurrency --timeout 300)

if ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  stage "fuzz targets, briefly"
  CC=clang-16 CXX=clang++-16 configure build/fuzz -DCMAKE_BUILD_TYPE=None \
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
stage ""
echo "== all tests passed in $((SECONDS - started)) s"
