/*
 * Finds the agent's Unix socket, exchanges one request for one JSON answer, and lays the answer
 * out as text. FindSocket yields the path that Query connects to, and Query's document goes to
 * FormatTable. Failures in Query come back as an Answer with an outcome and a message. The table
 * code reads fields through At, which gives null for a missing key, and the small formatters turn
 * null into a dash, so an incomplete document still prints.
 */
#include "status/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/errno_text.h"
#include "core/json_parse.h"
#include "core/textfmt.h"
#include "status/protocol.h"

namespace plx::status {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// `err` is taken by value as an argument, so errno is read at the call site before the formatting
// here can change it.
Answer Unreachable(const std::string& path, std::string_view step, int err) {
  return Answer{Outcome::kUnreachable,
                {},
                fmt::format("agent not reachable at {}: {}: {}", path, step, core::ErrnoText(err))};
}

// Returns true also for an error or hang-up on the socket, since poll reports those as events; the
// send or recv that follows then finds out which it was.
bool WaitReady(int fd, short events, SteadyTime deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    // A negative time-out would make poll wait forever, so a passed deadline becomes 0: one last
    // look that still succeeds if the socket is ready.
    const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return true;
    // An interrupted wait goes round again with the time left computed afresh, so signals cannot
    // stretch the deadline.
    if (n == 0 || errno != EINTR) return false;
  }
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    // The descriptor is negative when socket() failed, and then there is nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

// Floats get two decimals (12.345678 prints as 12.35), integers print exactly, strings lose their
// JSON quotes, and null or any other type becomes a dash.
std::string Number(const nlohmann::json& v) {
  if (v.is_number_float()) return fmt::format("{:.2f}", v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_string()) return v.get<std::string>();
  return "-";
}

// Takes seconds since the epoch: 0 gives "1970-01-01 00:00:00 UTC". A value that is no integer, or
// that gmtime_r cannot convert, gives a dash.
std::string UtcTime(const nlohmann::json& v) {
  if (!v.is_number_integer()) return "-";
  const std::time_t t = v.get<std::time_t>();
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string Seconds(const nlohmann::json& v) {
  if (!v.is_number_unsigned() && !v.is_number_integer()) return "-";
  return core::FormatDuration(std::chrono::seconds(v.get<int64_t>()));
}

const nlohmann::json& At(const nlohmann::json& doc, const char* key) {
  // Static, because At returns a reference: the null must outlive the call. Found values are
  // references into `doc` and live only as long as it does.
  static const nlohmann::json kNull;
  if (!doc.is_object()) return kNull;
  auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

}  // namespace

// With a host id the path is only composed, not checked for existence; a missing socket shows up
// later, when Query connects.
core::Result<std::string> FindSocket(const std::string& runDir, std::optional<uint64_t> hostId) {
  if (hostId) return SocketPath(runDir, *hostId);
  const std::string folder = SocketFolder(runDir);
  std::error_code ec;
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsSocketName(name)) found.push_back(entry.path().string());
  }
  // Checked after the loop because a folder that cannot be opened yields an end iterator: the loop
  // body does not run and `ec` holds the reason.
  if (ec) {
    return core::Error(fmt::format("agent not reachable: cannot list {}: {}", folder,
                                   core::ErrnoText(ec.value())));
  }
  if (found.empty()) {
    return core::Error(fmt::format("agent not reachable: no status socket in {}", folder));
  }
  if (found.size() > 1) {
    return core::Error(
        fmt::format("several agents answer in {}; choose one with --host-id", folder));
  }
  return found.front();
}

Answer Query(const std::string& path, std::chrono::milliseconds timeout, size_t maxBytes) {
  // One deadline is shared by all waits for sending and receiving, so a peer that trickles bytes
  // cannot renew the time-out.
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which keeps at least one of the zero bytes from
  // `addr{}` behind the copy as its terminator.
  if (path.size() >= sizeof addr.sun_path) return Unreachable(path, "connect", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return Unreachable(path, "socket", errno);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Unreachable(path, "connect", errno);
  }
  std::string_view request(kStatusRequest);
  while (!request.empty()) {
    if (!WaitReady(s.fd, POLLOUT, deadline)) return Unreachable(path, "send", ETIMEDOUT);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A send may take only part of the request, hence the loop.
    const ssize_t n = ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A refused peer may find the socket closed before its request is written; the
    // answer is still waiting to be read.
    if (n <= 0) break;
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    if (!WaitReady(s.fd, POLLIN, deadline)) return Unreachable(path, "receive", ETIMEDOUT);
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unreachable(path, "receive", errno);
    // The agent closes after its one answer, so end of stream marks the end of the document; no
    // length is sent ahead.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each read, so the buffer passes `maxBytes` by at most one read of 4096 bytes
    // before the exchange is given up.
    if (text.size() > maxBytes) return Unreachable(path, "receive", EMSGSIZE);
  }
  core::Result<nlohmann::json> doc = core::ParseJson(text, core::JsonLimits{maxBytes, 16, false});
  if (!doc.ok() || !doc.value().is_object()) {
    return Answer{Outcome::kUnreachable,
                  {},
                  fmt::format("agent at {} answered with no status document", path)};
  }
  // Must come before the success return: an error answer is also a valid JSON object and would
  // otherwise print as a table full of dashes.
  const nlohmann::json& error = At(doc.value(), kErrorKey);
  if (!error.is_null()) {
    const std::string why = error.is_string() ? error.get<std::string>() : error.dump();
    // Only the exact refusal text gives kRefused. Other error answers, such as the busy text,
    // count as kUnreachable but keep the agent's words in the message.
    return Answer{why == kRefused ? Outcome::kRefused : Outcome::kUnreachable,
                  {},
                  fmt::format("agent at {}: {}", path, why)};
  }
  return Answer{Outcome::kOk, std::move(doc.value()), {}};
}

// Builds three blocks: labelled figures, the listener table and the task table. Each block's
// headings are printed even when its array is missing.
std::string FormatTable(const nlohmann::json& d) {
  std::string out;
  auto line = [&out](std::string_view label, const std::string& value) {
    out += fmt::format("{:<22}{}\n", label, value);
  };
  line("agent", fmt::format("{} host {} up {}", Number(At(d, "version")), Number(At(d, "hostId")),
                            Seconds(At(d, "uptimeSeconds"))));
  line("build", Number(At(d, "build")));
  line("observations/s", Number(At(d, "observationsPerSecond")));
  line("accumulator keys", Number(At(d, "accumulatorKeys")));
  line("pending units", fmt::format("{} (backlog limit {})", Number(At(d, "pendingUnits")),
                                    Number(At(d, "backlogLimit"))));
  const nlohmann::json& last = At(d, "lastSend");
  // With no "lastSend" object, At on the null result gives null again, so the line is just a dash.
  // A failed post reads like "error at <time>: <text>".
  std::string sent = Number(At(last, "result"));
  if (!At(last, "time").is_null()) sent += " at " + UtcTime(At(last, "time"));
  if (!At(last, "error").is_null()) sent += ": " + Number(At(last, "error"));
  line("last send", sent);
  line("retries", Number(At(d, "retries")));
  line("API down for", Seconds(At(d, "apiDownSeconds")));
  line("dropped ticks", Number(At(d, "droppedTicks")));

  const nlohmann::json& listeners = At(d, "listeners");
  // Starts at the heading's own length, so the column fits "ADDRESS" even when all addresses are
  // shorter or there are none.
  size_t width = std::string_view("ADDRESS").size();
  if (listeners.is_array()) {
    for (const nlohmann::json& l : listeners)
      width = std::max(width, Number(At(l, "address")).size());
  }
  const auto row = [&out, width](std::string_view name, std::string_view address,
                                 std::string_view received, std::string_view observations,
                                 std::string_view receivedRate, std::string_view observedRate) {
    // The nested `{}` takes the column width from the next argument: the longest address plus 2
    // spaces of gap.
    out += fmt::format("{:<10}{:<{}}{:>12}{:>14}{:>10}{:>10}\n", name, address, width + 2, received,
                       observations, receivedRate, observedRate);
  };
  out += "\n";
  row("LISTENER", "ADDRESS", "RECEIVED", "OBSERVATIONS", "RECV/S", "OBS/S");
  if (listeners.is_array()) {
    for (const nlohmann::json& l : listeners) {
      row(Number(At(l, "name")), Number(At(l, "address")), Number(At(l, "received")),
          Number(At(l, "observations")), Number(At(l, "receivedPerSecond")),
          Number(At(l, "observationsPerSecond")));
    }
  }

  const nlohmann::json& restarts = At(d, "restarts");
  out += fmt::format("\n{:<26}{:<12}{:>9}  {}\n", "TASK", "STATE", "RESTARTS", "MESSAGE");
  const nlohmann::json& tasks = At(d, "tasks");
  if (tasks.is_array()) {
    for (const nlohmann::json& t : tasks) {
      const std::string name = Number(At(t, "name"));
      // Restarts come in a separate object keyed by task name; a task without an entry shows 0.
      // The conditional yields a temporary, which the const reference keeps alive for the loop
      // body.
      const nlohmann::json& r =
          restarts.is_object() && restarts.contains(name) ? restarts.at(name) : nlohmann::json(0);
      out += fmt::format("{:<26}{:<12}{:>9}  {}\n", name, Number(At(t, "state")), Number(r),
                         Number(At(t, "message")));
    }
  }
  return out;
}

}  // namespace plx::status
