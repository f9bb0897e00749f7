#include "log/fault.h"

#include <unistd.h>

namespace plx::log {

void ExitFatal() {
  ::_exit(kFatalExitStatus);
}

}  // namespace plx::log
