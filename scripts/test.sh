#!/usr/bin/env bash
# Installs what is missing, checks the house rules, builds, and runs every test:
#   1. formatting of every tracked source (clang-format);
#   2. the whole suite, benchmarks and tools built with clang under AddressSanitizer +
#      UndefinedBehaviorSanitizer, with thread-safety analysis and warnings as errors;
#      every test runs, every benchmark must start;
#   3. the concurrency tests again, built with g++ under ThreadSanitizer (warnings as
#      errors: the second compiler sees what the first misses);
#   4. each fuzz target briefly (clang, libFuzzer), built in the tree of stage 2.
# While the suite of stage 2 runs, clang-tidy checks src/ with the checks in .clang-tidy;
# its verdict is printed after the suite's.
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
# The fuzz targets need the same compiler and sanitizers, plus coverage instrumentation of
# what they link; building them here rather than in a tree of their own compiles every
# library once instead of twice, for a few per cent more compile time.
fuzz=OFF
ls fuzz/*/CMakeLists.txt >/dev/null 2>&1 && fuzz=ON
CC=clang-16 CXX=clang++-16 configure build/asan "${san_flags[@]}" -DPLX_SANITIZE=address \
  -DPLX_FUZZ="$fuzz" -DPLX_TEST_COMPILE_OPTIONS=-O0
cmake --build build/asan -j "$jobs"

stage "whole suite (AddressSanitizer + UBSan), lint (clang-tidy) beside it"
# The suite spends most of its time waiting on end-to-end agent processes, so clang-tidy
# runs meanwhile, at a lower priority than the tests (their time bounds stay what they
# were). It reuses the compile database of the clang tree above: no configure, no extra
# build. Its output goes to build/lint.log; the verdict comes after the suite's, below.
[ -f build/asan/compile_commands.json ] || { echo "no compile database in build/asan"; exit 1; }
rm -f build/lint.log build/lint.seconds
# setsid gives the lint its own process group, so that an early exit stops all of it.
# $1..$3 belong to the inner shell.
# shellcheck disable=SC2016
setsid nice -n 10 bash -c 'started=$SECONDS
  run-clang-tidy-16 -quiet -j "$1" -p build/asan "^$2/src/" >"$3" 2>&1
  echo "$((SECONDS - started))" >"$3.seconds"' lint "$jobs" "$PWD" build/lint.log &
lint_pid=$!
trap 'kill -- -"$lint_pid" 2>/dev/null || kill "$lint_pid" 2>/dev/null || true' EXIT
(cd build/asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --output-on-failure -j "$jobs" --timeout 300)
# Full benchmark runs take minutes and belong to a quiet optimised build; here each must start.
for b in build/asan/bench/*/*_bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_list_tests >/dev/null || { echo "benchmark failed to start: $b"; exit 1; }
done

stage "lint (clang-tidy): the rest of its run"
# run-clang-tidy fails only when a file does not compile, never on a finding: its status
# and the log decide together. Any finding of the checks in .clang-tidy fails the run.
lint_status=0
wait "$lint_pid" || lint_status=$?
trap - EXIT
echo "clang-tidy ran $(cat build/lint.log.seconds 2>/dev/null || echo '?') s in all"
if grep -E "^[^ ]+:[0-9]+:[0-9]+: (warning|error):" build/lint.log; then
  echo "clang-tidy findings above (full output in build/lint.log)"
  exit 1
fi
if [ "$lint_status" -ne 0 ]; then
  tail -40 build/lint.log
  echo "clang-tidy failed (status $lint_status; full output in build/lint.log)"
  exit 1
fi

stage "build (g++, ThreadSanitizer)"
# The test programs at -O0, as in the clang tree; the code under test keeps -O1.
configure build/tsan "${san_flags[@]}" -DPLX_BENCH=OFF -DPLX_SANITIZE=thread \
  -DPLX_TEST_COMPILE_OPTIONS=-O0
# shellcheck disable=SC2046
cmake --build build/tsan -j "$jobs" --target $(cat build/tsan/tests-concurrency.txt)

stage "concurrency tests (ThreadSanitizer)"
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../../tests/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -L concurrency --timeout 300)

if [ "$fuzz" = ON ]; then
  stage "fuzz targets, briefly"
  # Each target runs on one core; as many run at once as there are jobs.
  fuzz_one() {  # target: runs it for PLX_FUZZ_SECONDS on its seeds, prints its verdict
    local f="$1" name corpus
    name=$(basename "$f")
    corpus="fuzz/corpus/${name%_fuzz}"
    mkdir -p "build/asan/corpus-$name"
    local args=("build/asan/corpus-$name")
    [ -d "$corpus" ] && args+=("$corpus")
    if "$f" -max_total_time="${PLX_FUZZ_SECONDS:-10}" -print_final_stats=0 "${args[@]}" \
      >"build/asan/$name.log" 2>&1; then
      echo "$name: clean"
    else
      tail -40 "build/asan/$name.log"
      echo "$name: FAILED"
      return 1
    fi
  }
  export -f fuzz_one
  export PLX_FUZZ_SECONDS
  # $1 belongs to the inner shell.
  # shellcheck disable=SC2016
  find build/asan/fuzz -name '*_fuzz' -type f -perm -u+x -print0 | sort -z |
    xargs -0 -n 1 -P "$jobs" bash -c 'fuzz_one "$1"' fuzz_one
fi
stage ""
echo "== all tests passed in $((SECONDS - started)) s"
