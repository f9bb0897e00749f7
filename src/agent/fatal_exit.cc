#include "agent/fatal_exit.h"

#include <cstdlib>

#include "log/log.h"

namespace plx::agent {

void FatalExit(int status, std::string_view message) {
  if (log::detail::Enabled(log::LogLevel::kFatal))
    log::detail::Emit(log::LogLevel::kFatal, message, nullptr);
  // Lines are written with one write each: nothing is left to flush, and skipping exit
  // handlers keeps static destructors away from threads that may still run.
  std::_Exit(status);
}

}  // namespace plx::agent
