// Loopback ingest: blasts the text listener on 127.0.0.1 with a bounded number of lines
// and counts the observations that reach `incoming`, next to a bare receive loop (one
// recv per datagram, counting only) measured the same way in the same run.
//
// The sender keeps at most a window of lines in flight (sent but not yet counted by the
// receiving side), well inside the socket's receive buffer, so the rate measured is the
// sustained rate without kernel drops; the drops counter (Udp RcvbufErrors, whole host)
// checks that. Each run is bounded: a fixed line count, and it gives up after two seconds
// without progress.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ingest/client.h"
#include "ingest/udp_server.h"

namespace plx::ingest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReceiveBuffer = 4 << 20;
constexpr size_t kWindowDatagrams = 512;
constexpr auto kNoProgressLimit = std::chrono::seconds(2);

// The host's count of datagrams dropped for a full receive buffer; -1 when unknown.
int64_t RcvbufErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header)) {
    if (!header.starts_with("Udp: ") || !std::getline(snmp, values)) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

std::string Datagram(size_t lines) {
  std::string d;
  for (size_t i = 0; i < lines; ++i) d += "bench.metric.n" + std::to_string(i % 100) + " 1 c\n";
  return d;
}

struct Outcome {
  double seconds = 0;
  uint64_t received = 0;
  int64_t drops = 0;
};

// Sends `total` lines to `addr` in datagrams of `perDatagram` lines with flow control
// against `received`, then waits until all are counted (or progress stops).
Outcome Blast(const std::string& addr, size_t perDatagram, uint64_t total,
              const std::atomic<uint64_t>& received) {
  auto sender = Sender::Dial(addr);
  if (!sender.ok()) return {};
  const std::string datagram = Datagram(perDatagram);
  const uint64_t window = kWindowDatagrams * perDatagram;
  Outcome out;
  const int64_t drops0 = RcvbufErrors();
  const Clock::time_point start = Clock::now();
  Clock::time_point lastProgress = start;
  uint64_t lastSeen = 0;
  auto stalled = [&] {
    uint64_t seen = received.load(std::memory_order_relaxed);
    if (seen != lastSeen) {
      lastSeen = seen;
      lastProgress = Clock::now();
      return false;
    }
    return Clock::now() - lastProgress > kNoProgressLimit;
  };
  for (uint64_t sent = 0; sent < total; sent += perDatagram) {
    while (sent - received.load(std::memory_order_relaxed) >= window) {
      if (stalled()) goto done;
      std::this_thread::yield();
    }
    if (sender.value()->Send(datagram)) break;
  }
  while (received.load() < total && !stalled()) std::this_thread::yield();
done:
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.received = received.load();
  out.drops = drops0 < 0 ? -1 : RcvbufErrors() - drops0;
  return out;
}

void Report(benchmark::State& state, const Outcome& o, uint64_t total) {
  state.SetIterationTime(o.seconds);
  state.counters["lines_per_s"] = static_cast<double>(o.received) / o.seconds;
  state.counters["received"] = static_cast<double>(o.received);
  state.counters["kernel_drops"] = static_cast<double>(o.drops);
  if (o.received != total) state.SkipWithError("not every line arrived");
}

void BM_LoopbackTextListener(benchmark::State& state) {
  const size_t perDatagram = static_cast<size_t>(state.range(0));
  const uint64_t total = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    auto server = UDPServer("udp4", "127.0.0.1:0");
    if (!server.ok()) {
      state.SkipWithError(server.error().message().c_str());
      return;
    }
    server.value()->SetReadBufferSize(kReceiveBuffer);
    Incoming incoming(1024);
    std::atomic<uint64_t> received{0};
    std::thread loop([&] { server.value()->ReceiveMessages(incoming, nullptr); });
    std::thread consumer([&] {
      while (auto batch = incoming.Recv()) received.fetch_add(batch->size());
    });
    Outcome o = Blast(server.value()->LocalAddr(), perDatagram, total, received);
    server.value()->Close();
    loop.join();
    incoming.Close();
    consumer.join();
    Report(state, o, total);
  }
}

void BM_LoopbackBareReceive(benchmark::State& state) {
  const size_t perDatagram = static_cast<size_t>(state.range(0));
  const uint64_t total = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    auto bound = UDPServer("udp4", "127.0.0.1:0");  // only for the bound address
    const std::string addr = bound.value()->LocalAddr();
    bound.value()->Close();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      state.SkipWithError("bind failed");
      ::close(fd);
      return;
    }
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread rx([&] {
      char buf[kTextDatagramBuffer];
      while (!stop.load(std::memory_order_relaxed)) {
        if (::recv(fd, buf, sizeof buf, 0) > 0) received.fetch_add(perDatagram);
      }
    });
    Outcome o = Blast(addr, perDatagram, total, received);
    stop = true;
    rx.join();
    ::close(fd);
    Report(state, o, total);
  }
}

// {lines per datagram, lines in all}
BENCHMARK(BM_LoopbackBareReceive)
    ->Args({1, 300000})
    ->Args({32, 4000000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTextListener)
    ->Args({1, 300000})
    ->Args({32, 4000000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plx::ingest
