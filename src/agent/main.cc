// plx-aggregator: reads its options, then starts the pipeline and runs until a stop
// signal ends it.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/run_agent.h"
#include "agent/startup.h"
#include "core/clock.h"
#include "core/free_memory.h"
#include "log/logger.h"
#include "proc/exit.h"
#include "proc/signals.h"
#include "prof/thread_recorders.h"

int main(int argc, char** argv) {
  // A peer that goes away must show as a write error, never end the process.
  plx::proc::IgnoreSigpipe();
  // Before any thread starts, so that a thread-creation profile sees them all.
  plx::prof::RecordThreadStarts();
  // Runs for months allocating in minute-long bursts: resident memory must not creep.
  plx::core::KeepLargeBlocksOutOfArenas();
  // Bounded address space: a host may cap it, and each arena reserves a lot of it.
  plx::core::LimitArenas();
  // A step of the host's clock is worth a line wherever the log goes by then.
  static plx::log::Logger clockWarnings;
  plx::core::SetSystemClockLogger(&clockWarnings);
  return plx::proc::CatchPanic([&] {
    std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch() /
                                     std::chrono::nanoseconds(1)));
    plx::agent::Startup startup;
    ReadAndApplyOptions(startup, std::vector<std::string>(argv + 1, argv + argc));
    plx::agent::RunAgent(startup);
    return 0;
  });
}
