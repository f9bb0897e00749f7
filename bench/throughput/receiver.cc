// plx-receiver: the receiving side of the throughput bench. One receiver per run:
//   bare      a recvmmsg loop that splits datagrams into lines and parses each value;
//   listener  the text listener, its batches counted and dropped by a consumer thread;
//   add       the text listener, its batches added to an accumulator by a consumer thread.
// It binds 127.0.0.1 (port 0 picks one), prints "port=N" once ready, runs until SIGINT or
// SIGTERM and then prints "observations=N" (lines decoded and handed on); the listener
// modes first print "datagrams=N reads=N" (how many datagrams each receive call took).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accum/aggregator.h"
#include "core/clock.h"
#include "ingest/udp_server.h"

namespace {

using plx::metric::ObservationBatch;

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "plx-receiver: %s\nusage: plx-receiver bare|listener|add [--port 0] "
               "[--rcvbuf BYTES]\n",
               why);
  std::exit(2);
}

std::atomic<bool> stopBare{false};

// The bare loop: the least a receiver must do, for comparison.
uint64_t BareLoop(int fd) {
  constexpr size_t kSlots = 32;
  constexpr size_t kSlot = 4064;
  std::vector<char> buf(kSlots * kSlot);
  std::vector<mmsghdr> msgs(kSlots);
  std::vector<iovec> iovs(kSlots);
  uint64_t lines = 0;
  double sum = 0;
  while (!stopBare.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < kSlots; ++i) {
      iovs[i] = {buf.data() + i * kSlot, kSlot};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd, msgs.data(), kSlots, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;  // the receive timeout lets the loop see the stop flag
    for (int i = 0; i < n; ++i) {
      std::string_view d(buf.data() + i * kSlot, msgs[i].msg_len);
      while (!d.empty()) {
        size_t eol = d.find('\n');
        std::string_view line = d.substr(0, eol);
        d.remove_prefix(eol == std::string_view::npos ? d.size() : eol + 1);
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        std::string_view rest = line.substr(sp + 1);
        double v = 0;
        auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        if (r.ec == std::errc()) {
          sum += v;
          ++lines;
        }
      }
    }
  }
  return sum >= 0 ? lines : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage("missing mode");
  const std::string mode = argv[1];
  int port = 0;
  int rcvbuf = 4 << 20;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--port")
      port = std::atoi(argv[i + 1]);
    else if (a == "--rcvbuf")
      rcvbuf = std::atoi(argv[i + 1]);
    else
      Usage("unknown option");
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // threads below inherit the mask
  auto waitForStop = [&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
  };

  uint64_t observations = 0;
  if (mode == "bare") {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof sin;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      std::perror("plx-receiver: bind");
      return 1;
    }
    std::printf("port=%d\n", ntohs(sin.sin_port));
    std::fflush(stdout);
    uint64_t lines = 0;
    std::thread rx([&] { lines = BareLoop(fd); });
    waitForStop();
    stopBare = true;
    rx.join();
    ::close(fd);
    observations = lines;
  } else if (mode == "listener" || mode == "add") {
    auto server = plx::ingest::UDPServer("udp4", "127.0.0.1:" + std::to_string(port));
    if (!server.ok()) {
      std::fprintf(stderr, "plx-receiver: %s\n", server.error().message().c_str());
      return 1;
    }
    server.value()->SetReadBufferSize(rcvbuf);
    const std::string addr = server.value()->LocalAddr();
    std::printf("port=%s\n", addr.substr(addr.rfind(':') + 1).c_str());
    std::fflush(stdout);
    plx::ingest::Incoming incoming(1024);
    const bool add = mode == "add";
    std::thread consumer([&] {
      plx::accum::Aggregator aggregator(plx::core::SystemClock());
      while (std::optional<ObservationBatch> batch = incoming.Recv()) {
        observations += batch->size();
        if (add) aggregator.Add(*batch, 1);
        plx::metric::RecycleBatch(std::move(*batch));
      }
    });
    std::thread loop([&] { server.value()->ReceiveMessages(incoming, nullptr); });
    waitForStop();
    server.value()->Close();
    loop.join();
    const plx::ingest::ListenerCounts counts = server.value()->Counts();
    std::printf("datagrams=%llu reads=%llu\n", static_cast<unsigned long long>(counts.received),
                static_cast<unsigned long long>(counts.reads));
    incoming.Close();
    consumer.join();
  } else {
    Usage("unknown mode");
  }
  std::printf("observations=%llu\n", static_cast<unsigned long long>(observations));
  return 0;
}
