// plx-aggregator: reads its options and sets up logging and the API client; the
// observation pipeline is not wired yet, so it then stops with a fatal line.
#include <string>
#include <vector>

#include "agent/startup.h"
#include "log/log.h"

int main(int argc, char** argv) {
  plx::agent::Startup startup;
  ReadAndApplyOptions(startup, std::vector<std::string>(argv + 1, argv + argc));
  plx::log::Fatalln("the observation pipeline is not built yet; exiting");
}
