/*
 * Passes each line whole to WriteAll and drops its result.
 */
#include "log/sinks.h"

#include "log/sys.h"

namespace plx::log {

void FdSink::WriteLine(std::string_view line) {
  (void)WriteAll(fd_, line);
}

}  // namespace plx::log
