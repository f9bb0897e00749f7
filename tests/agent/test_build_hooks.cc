// The test build of the program (plx-aggregator-e2e): the product's main plus the hooks
// below, which end-to-end tests steer through the environment. The product binary does not
// contain this file, so it has none of these switches.
//
//   PLX_E2E_TIME_SCALE=k       the process clock runs k times faster (default 1)
//   PLX_E2E_WALL_START=secs    the process clock's wall time at start, in Unix seconds
//
// A malformed value ends the program at once with status 2 and a line on stderr, so a test
// never runs on a clock it did not ask for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

}  // namespace

extern "C" plx::core::Clock* PlxProcessClockOverride() {
  auto settings =
      plx::core::ParseScaledClockSettings(Env("PLX_E2E_TIME_SCALE"), Env("PLX_E2E_WALL_START"));
  if (!settings.ok()) BadSetting(settings.error().message());
  if (settings->scale == 1 && !settings->wallStart) return nullptr;
  static plx::core::ScaledClock clock(plx::core::HostClock(), settings->scale, settings->wallStart);
  return &clock;
}
