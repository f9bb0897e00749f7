// Cost of one log line: filtered out by level, formatted only, and written through the
// rotating log file (one status lookup plus one write per line).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "log/line_writer.h"
#include "log/log.h"

namespace plx::log {
namespace {

class DiscardSink final : public LineSink {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_DebugfFilteredAtInfo(benchmark::State& state) {
  SetLevel(LogLevel::kInfo);
  int i = 0;
  for (auto _ : state) Debugf("value {} of {}", ++i, "something");
}
BENCHMARK(BM_DebugfFilteredAtInfo);

void BM_LineWriterFormatOnly(benchmark::State& state) {
  LineWriter w(std::make_unique<DiscardSink>(), static_cast<unsigned>(state.range(0)));
  int i = 0;
  for (auto _ : state) w.Printf("[INFO] pid[{}] value {} of {}", 4711, ++i, "something");
}
BENCHMARK(BM_LineWriterFormatOnly)
    ->Arg(LineWriter::kStdFlags)
    ->Arg(LineWriter::kStdFlags | LineWriter::kShortFile);

void BM_PrintfToLogFile(benchmark::State& state) {
  const char* base = getenv("TMPDIR");
  std::string dir =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/plx-log-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  // Rotation bounds the disk used by long runs.
  if (!UseLogfile(dir + "/bench.log", {.MaxSize = 16 << 20, .MaxBackups = 1}).ok()) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  SetLevel(LogLevel::kInfo);
  int i = 0;
  for (auto _ : state) Printf("value {} of {}", ++i, "something");
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrintfToLogFile);

}  // namespace
}  // namespace plx::log

BENCHMARK_MAIN();
