// The agent's start-up up to the pipeline: declare and read every option, check the
// required ones, create the API client, apply the configuration stored at the API, and
// switch the log to its configured output.
//
// ReadAndApplyOptions ends the process itself: with status 0 after printing the usage,
// the version or the usage terms; with status 1 on a fatal log line (bad options,
// "host-id flag required.", a compression level out of range, a bad log type, a log
// output that cannot be opened); 3 for "api-token flag required."; 4 for "bad proxy:"; 7
// for "failed to get config from the API:" (3, 4 and 7 through proc::FatalExit, which
// ends the process even when the line cannot be written). Values of the API's stored
// configuration that would be refused are dropped with a warning (option_checks.h).
// Before the log output is switched, everything is logged on standard error.
// Threads: start-up task only, before any other task exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/options.h"
#include "api/client.h"
#include "config/config.h"

namespace plx::agent {

// What start-up hands on to the pipeline.
struct Startup {
  config::Config config;
  AgentOptions options;
  std::shared_ptr<api::Client> client;
  int64_t backlogLength = 0;
  int64_t backlogCapacity = 0;
  uint32_t snapshotBackoff = 0;
};

// `args` are the arguments after the program name.
void ReadAndApplyOptions(Startup& s, std::vector<std::string> args);

}  // namespace plx::agent
