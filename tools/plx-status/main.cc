// plx-status: asks the running agent over its local status socket and prints what it
// reports, as a table or (--json) as the agent's document. Exit status: 0 answered,
// 1 agent not reachable, 2 refused, 64 bad usage.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "status/client.h"

namespace {

constexpr char kDefaultRunDir[] = "/var/run/plexamor";
constexpr std::chrono::milliseconds kTimeout{5000};
constexpr int kUsageError = 64;

constexpr char kUsage[] =
    "Usage: plx-status [--run-dir DIR] [--host-id ID] [--json]\n"
    "Shows the running plx-aggregator's listeners and input rates, accumulator keys,\n"
    "pending units, last send, API down time, task states and dropped ticks.\n"
    "  --run-dir DIR   the agent's run directory (default /var/run/plexamor)\n"
    "  --host-id ID    the agent of this host id (default: the only one in DIR)\n"
    "  --json          print the agent's status document as JSON\n"
    "Exit status: 0 answered, 1 agent not reachable, 2 refused.\n";

// Returns the exit status as well as printing, so that main can end with "return Usage(...)" at
// each bad argument.
int Usage(const char* problem) {
  std::fprintf(stderr, "plx-status: %s\n%s", problem, kUsage);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runDir = kDefaultRunDir;
  // Left empty when no --host-id is given, which keeps "not given" apart from an explicit id of 0.
  std::optional<uint64_t> hostId;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Call this only once arg is known to be name or to start with name and "=", since the substr
    // relies on it. The two-argument form moves i onto the value, so the loop's own ++i then steps
    // past it; nullopt means that the option came last. In the other form "--run-dir=/tmp/a" gives
    // substr(10), "/tmp/a", and nothing after the "=" gives an empty view, which callers refuse
    // separately.
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg == name) {
        if (i + 1 >= argc) return std::nullopt;
        return std::string_view(argv[++i]);
      }
      return std::string_view(argv[i]).substr(name.size() + 1);  // "--name=value"
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--run-dir" || arg.starts_with("--run-dir=")) {
      std::optional<std::string_view> v = value("--run-dir");
      if (!v || v->empty()) return Usage("--run-dir needs a folder");
      runDir = std::string(*v);
    } else if (arg == "--host-id" || arg.starts_with("--host-id=")) {
      std::optional<std::string_view> v = value("--host-id");
      uint64_t id = 0;
      // Parsing must end exactly at the end of the value: "42x" stops at the x and "-1" is not
      // read at all into an unsigned type, so both are refused.
      if (!v || v->empty() ||
          std::from_chars(v->data(), v->data() + v->size(), id).ptr != v->data() + v->size()) {
        return Usage("--host-id needs a whole number");
      }
      hostId = id;
    } else {
      return Usage(("unknown argument " + std::string(arg)).c_str());
    }
  }

  // A failed socket lookup exits with 1, the same status as an agent that does not answer.
  plx::core::Result<std::string> path = plx::status::FindSocket(runDir, hostId);
  if (!path.ok()) {
    std::fprintf(stderr, "plx-status: %s\n", path.error().message().c_str());
    return 1;
  }
  const plx::status::Answer answer = plx::status::Query(path.value(), kTimeout);
  // Only kOk goes on to the printing below; the other outcomes leave stdout empty, so a script
  // reading it gets no partial document.
  switch (answer.outcome) {
    case plx::status::Outcome::kOk:
      break;
    case plx::status::Outcome::kRefused:
      std::fprintf(stderr, "plx-status: %s\n", answer.error.c_str());
      return 2;
    case plx::status::Outcome::kUnreachable:
      std::fprintf(stderr, "plx-status: %s\n", answer.error.c_str());
      return 1;
  }
  const std::string out =
      json ? answer.document.dump(2) + "\n" : plx::status::FormatTable(answer.document);
  std::fputs(out.c_str(), stdout);
  return 0;
}
