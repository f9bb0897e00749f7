/*
 * Keeps a record for each connection dialled under the read/write time-out, keyed by its
 * descriptor, and logs how the connection starts and ends. A record is made by ConnDialed, may be
 * marked by ConnTimedOut and is erased by ConnClosed. The open count drops once per record, at the
 * time-out or at the close, whichever comes first. Log lines are written outside the registry's
 * mutex.
 */
#include "http/timed_conn.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <unordered_map>

#include "core/mutex.h"
#include "core/textfmt.h"
#include "log/log.h"

namespace plx::http {

namespace {

std::atomic<int64_t> gRwTimeoutNs{0};
std::atomic<uint32_t> gConnNumber{0};
std::atomic<uint32_t> gOpen{0};

struct ConnRecord {
  std::string head;
  // Set once the open count has been lowered, so that the later close does not lower it again.
  bool closed = false;  // by a time-out
  std::chrono::nanoseconds rw_timeout{0};
  const void* owner = nullptr;
};

struct Registry {
  core::Mutex mu;
  std::unordered_map<int, ConnRecord> conns PLX_GUARDED_BY(mu);
};

Registry& Conns() {
  // Never destroyed, so threads still running at process exit can use it.
  static Registry* r = new Registry;
  return *r;
}

// Local time of day as 14 digits, then "." and the first two digits of the fraction
// without trailing zeros (nothing when they are zero).
std::string DialStamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &local);
  std::string out(buf);
  int hundredths = static_cast<int>(tv.tv_usec / 10000);
  if (hundredths != 0) {
    std::string frac = fmt::format("{:02d}", hundredths);
    // One digit at most goes, as zero was ruled out above: 50 gives ".5", while 5 is padded to
    // "05" and gives ".05".
    if (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

}  // namespace

void SetConnRWTimeout(std::chrono::nanoseconds timeout) {
  gRwTimeoutNs.store(timeout.count());
}

std::chrono::nanoseconds ConnRWTimeout() {
  return std::chrono::nanoseconds(gRwTimeoutNs.load());
}

uint32_t OpenConnections() {
  return gOpen.load();
}

namespace detail {

void ConnDialed(int fd, const std::string& addr, std::chrono::nanoseconds rw_timeout,
                const void* owner) {
  uint32_t number = ++gConnNumber;
  uint32_t open = ++gOpen;
  std::string head = fmt::format("{{conn:{} ({}) addr:{} tout:{}}}", number, DialStamp(), addr,
                                 core::FormatDuration(rw_timeout));
  // A connection cut by the time-out closes at once rather than lingering for long.
  linger lg{1, static_cast<int>(std::max<int64_t>(
                   1, std::chrono::duration_cast<std::chrono::seconds>(rw_timeout).count()))};
  // With linger on, a time of 0 would make close reset the connection; 500 ms truncates to 0 s and
  // is therefore raised to 1.
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  log::Debugln(head, "dial;", open, "open");
  Registry& r = Conns();
  core::MutexLock lock(r.mu);
  // The head is moved away here, so the dial line has to be logged before.
  r.conns[fd] = ConnRecord{std::move(head), false, rw_timeout, owner};
}

int ConnOf(const void* owner, std::chrono::nanoseconds& rw_timeout) {
  Registry& r = Conns();
  core::MutexLock lock(r.mu);
  for (const auto& [fd, rec] : r.conns) {
    // Skipping timed-out records keeps a connection that is being cut from being picked again.
    if (rec.owner == owner && !rec.closed) {
      rw_timeout = rec.rw_timeout;
      return fd;
    }
  }
  return -1;
}

bool ConnTracked(int fd) {
  Registry& r = Conns();
  core::MutexLock lock(r.mu);
  return r.conns.contains(fd);
}

void ConnTimedOut(int fd, std::string_view op) {
  std::string head;
  bool already;
  {
    Registry& r = Conns();
    core::MutexLock lock(r.mu);
    auto it = r.conns.find(fd);
    if (it == r.conns.end()) return;
    head = it->second.head;
    already = it->second.closed;
    // The record stays until ConnClosed, so a repeated time-out still finds its head.
    it->second.closed = true;
  }
  if (already) {
    log::Println(head, op, "timeout");
    return;
  }
  uint32_t open = --gOpen;
  log::Println(head, op, "timeout, closing;", open, "open");
}

// Must run before the descriptor is really closed: afterwards the system may give the number to a
// new connection, whose record would be erased instead.
void ConnClosed(int fd) {
  ConnRecord rec;
  {
    Registry& r = Conns();
    core::MutexLock lock(r.mu);
    auto it = r.conns.find(fd);
    if (it == r.conns.end()) return;
    rec = std::move(it->second);
    r.conns.erase(it);
  }
  if (rec.closed) return;
  uint32_t open = --gOpen;
  log::Debugln(rec.head, "close;", open, "open");
}

void DialFailed(bool with_context, const std::string& addr, std::chrono::nanoseconds dial_timeout,
                std::chrono::nanoseconds rw_timeout, const std::string& error) {
  log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", with_context, "tcp", addr,
              core::FormatDuration(dial_timeout), core::FormatDuration(rw_timeout), error);
}

}  // namespace detail
}  // namespace plx::http
