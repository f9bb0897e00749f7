// The test build of the program (plx-aggregator-e2e): the product's main plus the hooks
// below, which end-to-end tests steer through the environment. The product binary does not
// contain this file, so it has none of these switches.
//
//   PLX_E2E_TIME_SCALE=k       the process clock runs k times faster (default 1)
//   PLX_E2E_WALL_START=secs    the process clock's wall time at start, in Unix seconds
//   PLX_E2E_FAIL_TASK=name     runs of that pipeline task body fail at their start by an
//                              exception (after a 10 ms pause, so a failing loop stays slow)
//   PLX_E2E_FAIL_RUNS=n        how many runs fail, the first n (default 1)
//   PLX_E2E_SNAPSHOT_HOLD_MS=n every minute snapshot waits n ms of the process clock before
//                              it is built, after the line "plx-aggregator-e2e: snapshot
//                              held at SECS" on stderr (default 0: no wait, no line)
//
// A malformed value ends the program at once with status 2 and a line on stderr, so a test
// never runs on a clock it did not ask for.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "agent/pipeline.h"
#include "core/clock.h"
#include "core/scaled_clock.h"

namespace {

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

[[noreturn]] void BadSetting(const std::string& text) {
  std::fprintf(stderr, "plx-aggregator-e2e: %s\n", text.c_str());
  std::fflush(stderr);
  _exit(2);
}

// A count from the environment variable `name`; `absent` when it is unset or empty.
long CountSetting(const char* name, long absent) {
  const std::string_view value = Env(name);
  if (value.empty()) return absent;
  char* end = nullptr;
  const std::string text(value);
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || n < 0)
    BadSetting(std::string(name) + " must be a count");
  return n;
}

}  // namespace

extern "C" plx::core::Clock* PlxProcessClockOverride() {
  auto settings =
      plx::core::ParseScaledClockSettings(Env("PLX_E2E_TIME_SCALE"), Env("PLX_E2E_WALL_START"));
  if (!settings.ok()) BadSetting(settings.error().message());
  if (settings->scale == 1 && !settings->wallStart) return nullptr;
  static plx::core::ScaledClock clock(plx::core::HostClock(), settings->scale, settings->wallStart);
  return &clock;
}

extern "C" void PlxTaskRunHook(const char* task) {
  static const std::string failTask(Env("PLX_E2E_FAIL_TASK"));
  static const long failRuns = CountSetting("PLX_E2E_FAIL_RUNS", 1);
  static std::atomic<long> failed{0};
  if (failTask.empty() || failTask != task) return;
  const long run = failed.fetch_add(1);
  if (run >= failRuns) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  throw std::runtime_error("injected failure in " + failTask + " (run " + std::to_string(run + 1) +
                           ")");
}

extern "C" void PlxSnapshotHook(uint32_t at) {
  static const long holdMs = CountSetting("PLX_E2E_SNAPSHOT_HOLD_MS", 0);
  if (holdMs == 0) return;
  std::fprintf(stderr, "plx-aggregator-e2e: snapshot held at %u\n", at);
  std::fflush(stderr);
  plx::core::SystemClock().SleepFor(std::chrono::milliseconds(holdMs));
}
