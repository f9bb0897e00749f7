// plx-api-standin: a local stand-in for the monitoring service's API, for trying the agent
// on one machine and for tests that make the API fail, stall or refuse payloads.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "standin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(plx::standin::Usage().c_str(), stdout);
      return 0;
    }
  }
  auto options = plx::standin::ParseArgs(args);
  if (!options.ok()) {
    std::fprintf(stderr, "plx-api-standin: %s\n%s", options.error().message().c_str(),
                 plx::standin::Usage().c_str());
    return 2;
  }
  // The stop signals are taken by sigwait below, never by the server's threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  plx::standin::StandIn standin(options.value());
  auto port = standin.Start();
  if (!port.ok()) {
    std::fprintf(stderr, "plx-api-standin: %s\n", port.error().message().c_str());
    return 1;
  }
  std::printf("plx-api-standin listening; api-uri %s\n", standin.BaseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  standin.Stop();
  return 0;
}
