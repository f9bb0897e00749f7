// plx-blaster: sends text-protocol lines to a UDP address on loopback for a fixed time,
// flat out or at a given rate, with sendmmsg. Lines carry counter samples of distinct
// metric names of a chosen length range; a datagram holds a fixed number of lines.
// --format colon writes the same counters in the colon-and-bar line form ("name:1|c")
// that the peer daemons of the side-by-side comparison read.
//
// Prints one line "sent_datagrams=N sent_lines=N seconds=S" when done. Bounded by
// design: it only sends to loopback addresses and stops after --seconds (at most 3600).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8032;
  int linesPerDatagram = 20;
  double seconds = 5;
  double rate = 0;  // datagrams per second, 0: flat out
  int nameMin = 30;
  int nameMax = 60;
  int keys = 10000;        // distinct metric names
  bool colonForm = false;  // "name:1|c" instead of "name 1 c"
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "plx-blaster: %s\n"
               "usage: plx-blaster --port P [--host 127.0.0.1] [--lines 20] [--seconds 5]\n"
               "       [--rate DATAGRAMS_PER_S] [--name-min 30] [--name-max 60] [--keys 10000]\n"
               "       [--format text|colon]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) Usage("missing value");
    const char* v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = std::atoi(v);
    else if (a == "--lines")
      o.linesPerDatagram = std::atoi(v);
    else if (a == "--seconds")
      o.seconds = std::atof(v);
    else if (a == "--rate")
      o.rate = std::atof(v);
    else if (a == "--name-min")
      o.nameMin = std::atoi(v);
    else if (a == "--name-max")
      o.nameMax = std::atoi(v);
    else if (a == "--keys")
      o.keys = std::atoi(v);
    else if (a == "--format" && (std::string_view(v) == "text" || std::string_view(v) == "colon"))
      o.colonForm = std::string_view(v) == "colon";
    else
      Usage("unknown option");
  }
  if (o.port <= 0 || o.port > 65535) Usage("bad --port");
  if (o.linesPerDatagram < 1 || o.linesPerDatagram > 60) Usage("--lines must be 1..60");
  if (!(o.seconds > 0 && o.seconds <= 3600)) Usage("--seconds must be in (0, 3600]");
  if (o.nameMin < 8 || o.nameMax < o.nameMin || o.nameMax > 64) Usage("bad name lengths");
  if (o.keys < 1) Usage("bad --keys");
  return o;
}

// A dotted name of exactly `len` bytes, unique for `id`.
std::string MetricName(int id, int len) {
  std::string name = "bench.throughput.k" + std::to_string(id) + ".";
  while (static_cast<int>(name.size()) < len) name += static_cast<char>('a' + name.size() % 26);
  name.resize(len);
  if (name.back() == '.') name.back() = 'z';
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1 ||
      (ntohl(to.sin_addr.s_addr) >> 24) != 127) {
    Usage("--host must be an IPv4 loopback address");
  }

  // Enough distinct datagrams that every key recurs and the receiver sees a realistic key
  // spread; they are built once, so sending costs no formatting.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> lenDist(o.nameMin, o.nameMax);
  std::vector<std::string> names;
  names.reserve(o.keys);
  for (int k = 0; k < o.keys; ++k) names.push_back(MetricName(k, lenDist(rng)));
  const int datagramCount = std::max(1, (o.keys + o.linesPerDatagram - 1) / o.linesPerDatagram);
  std::vector<std::string> datagrams(datagramCount);
  int next = 0;
  for (std::string& d : datagrams) {
    for (int l = 0; l < o.linesPerDatagram; ++l) {
      d += names[next++ % o.keys];
      d += o.colonForm ? ":1|c\n" : " 1 c\n";
    }
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("plx-blaster: socket");
    return 1;
  }
  int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  constexpr int kPerCall = 64;
  std::vector<mmsghdr> msgs(kPerCall);
  std::vector<iovec> iovs(kPerCall);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  uint64_t sent = 0;
  size_t cursor = 0;
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    int batch = kPerCall;
    if (o.rate > 0) {
      // Paced: send what the schedule owes by now, in calls of at most kPerCall.
      const double due = std::chrono::duration<double>(now - start).count() * o.rate;
      if (static_cast<double>(sent) >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      batch = static_cast<int>(std::min<double>(kPerCall, due - static_cast<double>(sent) + 1));
    }
    for (int i = 0; i < batch; ++i) {
      std::string& d = datagrams[cursor];
      cursor = cursor + 1 == datagrams.size() ? 0 : cursor + 1;
      iovs[i] = {d.data(), d.size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fd, msgs.data(), batch, 0);
    if (n < 0) {
      if (errno == ECONNREFUSED || errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
      std::perror("plx-blaster: sendmmsg");
      return 1;
    }
    sent += static_cast<uint64_t>(n);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent_datagrams=%llu sent_lines=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(sent * o.linesPerDatagram), secs);
  ::close(fd);
  return 0;
}
