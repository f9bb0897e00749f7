// Listeners over real sockets on loopback and in a private temporary directory.
#include "ingest/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#include "ingest/bin_proto.h"
#include "ingest/client.h"
#include "ingest/proto_line.h"
#include "ingest/udp_server.h"
#include "ingest/unix_server.h"
#include "support/capture_logger.h"

namespace plx::ingest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using namespace std::chrono_literals;

// Upper bound on waits for something that must happen. Such a wait ends as soon as the event
// comes, so the full 5 seconds are spent only when a test is failing.
constexpr auto kWait = 5s;

metric::Observation Obs(uint64_t host, std::string name, double value, char type, uint32_t ts) {
  metric::Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = static_cast<uint8_t>(type);
  o.Timestamp = core::Ts(ts);
  return o;
}

// Encodes `obs` as a single message. The list must not be empty: the first element supplies the
// host and timestamp passed for the whole message, so callers give every element of a list the
// same pair.
std::vector<uint8_t> OneMessage(const std::vector<metric::Observation>& obs) {
  std::vector<uint8_t> m;
  EXPECT_FALSE(AppendBinaryMessage(obs[0].Host, obs[0].Timestamp, obs, m));
  return m;
}

// Runs one read loop of a server in its own thread; closes the server and joins.
class Loop {
 public:
  enum Kind { kText, kBinary };
  // The thread starts in the constructor's body, after all members are initialized, `returned_`
  // included, although that one is declared last. The server and the log are not owned, so a test
  // declares both before its Loop and they outlive the thread.
  Loop(Server& server, Kind kind, test_support::CaptureLogger* log = nullptr)
      : server_(server), incoming_(1024) {
    thread_ = std::thread([this, kind, log] {
      if (kind == kText) {
        server_.ReceiveMessages(incoming_, log);
      } else {
        server_.ReceiveGobMessages(incoming_, log);
      }
      // Set only once the read loop has returned, so a test can tell a loop that is still blocked
      // from one that ended.
      returned_ = true;
    });
  }
  // Stopping here covers a test that leaves early on a failed ASSERT. Destroying a std::thread
  // that is still joinable would terminate the program.
  ~Loop() { Stop(); }
  // Close comes first because it is what makes a blocked read loop return; joining before it would
  // hang. Calls may be repeated: the joinable check skips a second join, and the result of Close
  // is ignored since a UDP server reports an error when closed again.
  void Stop() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return returned_; }

  // Takes the next batch in queue order. On a time-out it records a failure and returns an empty
  // batch instead of ending the test, so callers check the size before they index.
  metric::ObservationBatch Next() {
    metric::ObservationBatch batch;
    EXPECT_EQ(incoming_.RecvFor(batch, kWait), core::ChanStatus::kOk) << "no batch arrived";
    return batch;
  }
  // Waits 100ms for a batch that should not come, so it adds that long to a passing test. A batch
  // that does arrive is taken off the queue and lost.
  bool NothingWaiting() {
    metric::ObservationBatch batch;
    return incoming_.RecvFor(batch, 100ms) == core::ChanStatus::kWouldBlock;
  }

 private:
  Server& server_;
  Incoming incoming_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

// Port 0 lets the kernel pick a free port, so tests running side by side do not collide. Clients
// learn the chosen port from LocalAddr.
std::unique_ptr<udpserver> BindLoopback() {
  auto s = UDPServer("udp", "127.0.0.1:0");
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

// The target is either "host:port" for UDP or "unix:" followed by a socket path.
std::unique_ptr<Sender> DialOrDie(const std::string& target) {
  auto c = Sender::Dial(target);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(c).value();
}

TEST(UdpText, DatagramOfTwoLinesIsOneBatchWithOneTimestamp) {
  auto server = BindLoopback();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kText, &log);
  auto client = DialOrDie(server->LocalAddr());
  // Text lines carry no time of their own, so the batch is stamped on receipt. The stamp must lie
  // between this reading and the one taken after the batch arrived.
  const core::Ts before = core::Ts::Now();
  ASSERT_FALSE(client->Send("a 1\nb 2\n"));
  metric::ObservationBatch batch = loop.Next();
  const core::Ts after = core::Ts::Now();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Name, "a");
  EXPECT_EQ(batch[1].Name, "b");
  EXPECT_EQ(batch[0].Timestamp, batch[1].Timestamp);
  EXPECT_GE(batch[0].Timestamp, before);
  EXPECT_LE(batch[0].Timestamp, after);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(UdpText, FailedLinesGiveAnEmptyBatchAndOneLogLineEach) {
  auto server = BindLoopback();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kText, &log);
  auto client = DialOrDie(server->LocalAddr());
  // The first line has a name but no value. The second has no type and is taken as 'd' (100 in
  // ASCII), a type that does not allow a sampling rate, hence "Type=100" in the log.
  ASSERT_FALSE(client->Send("hits\nhits 3 @0.1"));
  // A datagram whose lines all fail still yields a batch, so the wait ends here rather than timing
  // out.
  EXPECT_TRUE(loop.Next().empty());
  // Counted as received, with nothing decoded from it.
  EXPECT_EQ(server->Counts().received, 1u);
  EXPECT_EQ(server->Counts().observations, 0u);
  EXPECT_THAT(log.Lines(),
              ElementsAre("unable to decode line: not enough fields",
                          "unable to decode line: sampling rate is illegal for Type=100"));
}

TEST(UdpText, EmptyDatagramYieldsNothing) {
  auto server = BindLoopback();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kText, &log);
  auto client = DialOrDie(server->LocalAddr());
  ASSERT_FALSE(client->Send(""));
  // Sent as a marker: if the empty datagram had produced a batch of its own, that batch would be
  // the one received first below.
  ASSERT_FALSE(client->Send("after 1"));
  metric::ObservationBatch batch = loop.Next();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Name, "after");
  EXPECT_TRUE(loop.NothingWaiting());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(UdpText, ManyDatagramsAllArriveWithTheirReceiveSecond) {
  auto server = BindLoopback();
  // UDP drops datagrams once the socket's buffer is full. A 1 MiB request makes room for the burst
  // when the loop falls behind the sender.
  server->SetReadBufferSize(1 << 20);
  Loop loop(*server, Loop::kText);
  auto client = DialOrDie(server->LocalAddr());
  constexpr int kDatagrams = 300;
  const core::Ts before = core::Ts::Now();
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_FALSE(client->Send(fmt::format("m{} {} g", i, i)));
  }
  std::vector<bool> seen(kDatagrams);
  int got = 0;
  uint64_t batches = 0;
  // Counts observations, not batches, because a read may gather several datagrams into one batch
  // and the grouping depends on timing.
  while (got < kDatagrams) {
    metric::ObservationBatch batch = loop.Next();
    ++batches;
    ASSERT_FALSE(batch.empty());
    for (const metric::Observation& o : batch) {
      // Dropping the leading "m" leaves the datagram's number: "m42" gives 42, which must also be
      // the value. `seen` then catches a datagram delivered twice.
      int i = std::stoi(o.Name.substr(1));
      EXPECT_EQ(o.Value, i);
      EXPECT_FALSE(seen[i]);
      seen[i] = true;
      EXPECT_GE(o.Timestamp, before);
      EXPECT_LE(o.Timestamp, core::Ts::Now());
      ++got;
    }
  }
  EXPECT_EQ(server->Counts().received, static_cast<uint64_t>(kDatagrams));
  EXPECT_EQ(server->Counts().observations, static_cast<uint64_t>(kDatagrams));
  // One batch per read, however many datagrams each read took.
  EXPECT_EQ(server->Counts().reads, batches);
}

// Datagrams waiting before the loop starts fill whole reads, whose batches are queued
// without waking the reader; the read that finds the socket empty must hand them over,
// in the order they came.
TEST(UdpText, BatchesOfFullReadsAreHandedOverOnceTheSocketRunsDry) {
  auto server = BindLoopback();
  server->SetReadBufferSize(1 << 20);
  auto client = DialOrDie(server->LocalAddr());
  // Exactly three reads' worth, so each read can be full and no partly filled one comes along to
  // hand the queue over early.
  constexpr int kDatagrams = 3 * static_cast<int>(kDatagramsPerRead);
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_FALSE(client->Send(fmt::format("m{} {} g", i, i)));
  }
  // Started only after all the sends, so that every datagram is already waiting at the first read.
  Loop loop(*server, Loop::kText);
  int next = 0;
  while (next < kDatagrams) {
    metric::ObservationBatch batch = loop.Next();
    ASSERT_FALSE(batch.empty());
    // `next` runs on across batches, so this checks the order within a batch and from one batch to
    // the next.
    for (const metric::Observation& o : batch) EXPECT_EQ(o.Name, fmt::format("m{}", next++));
  }
  EXPECT_EQ(server->Counts().observations, static_cast<uint64_t>(kDatagrams));
  EXPECT_TRUE(loop.NothingWaiting());
}

TEST(UdpText, BatchesBuiltInRecycledStorageCarryNothingStale) {
  auto server = BindLoopback();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kText, &log);
  auto client = DialOrDie(server->LocalAddr());
  // Long, full lines first, then shorter and partly failing ones, each datagram decoded in
  // the storage of the batch before it.
  const std::vector<std::string> datagrams = {
      "7 first.metric.name.that.needs.a.heap.buffer 250ms t @0.5\n"
      "8 second.metric.name.that.needs.a.heap.buffer 3 c 0.25\n"
      "9 third.metric.name.that.needs.a.heap.buffer 4 g\n",
      "short 1\nhits\n",
      "x 2 c\ny 3 g\nz 4 d\nw 5\n",
  };
  for (const std::string& d : datagrams) {
    SCOPED_TRACE(d);
    // One datagram at a time: the next is sent only after the previous batch was checked and
    // recycled, so that its storage is there to be used again.
    ASSERT_FALSE(client->Send(d));
    metric::ObservationBatch batch = loop.Next();
    metric::ObservationBatch fresh;
    // Decodes the same text into new storage as the reference. The receive time cannot be
    // predicted, so it is borrowed from the received batch; all other fields are compared
    // independently. Errors are ignored here because the listener's own log is checked at the end.
    DecodeTextDatagram(d, batch.empty() ? core::Ts() : batch[0].Timestamp, fresh,
                       [](const core::Error&) {});
    EXPECT_EQ(batch, fresh);
    // Gives the batch's storage back for the next datagram. Without this the test would not
    // exercise reuse.
    metric::RecycleBatch(std::move(batch));
  }
  // Only "hits" in the second datagram fails. The reference decoding does not write to this log,
  // so the line appears once.
  EXPECT_THAT(log.Lines(), ElementsAre("unable to decode line: not enough fields"));
}

TEST(UdpListener, CloseWhileBlockedReturnsWithoutLogging) {
  auto server = BindLoopback();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kText, &log);
  std::this_thread::sleep_for(50ms);  // let the loop block waiting for a datagram
  EXPECT_FALSE(loop.Returned());
  const auto start = std::chrono::steady_clock::now();
  // A returned error converts to true, so EXPECT_FALSE means that the call succeeded.
  EXPECT_FALSE(server->Close());
  loop.Stop();
  EXPECT_TRUE(loop.Returned());
  // Stop has joined the thread by now, so this bounds the time the blocked read took to notice the
  // close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(log.Lines().empty());
  // Stop has already closed the server a second time without looking at the result; this further
  // call shows the error that a repeated close gives.
  EXPECT_EQ(server->Close().message(), "server already closed");
}

TEST(UdpListener, CloseFreesThePortAndBindErrorsNameTheAddress) {
  auto first = BindLoopback();
  const std::string addr = first->LocalAddr();
  // The first server still holds the port, so this bind must fail. The expected text uses strerror
  // because the wording belongs to the platform.
  auto second = UDPServer("udp", addr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "listen udp " + addr + ": bind: " + std::strerror(EADDRINUSE));
  EXPECT_FALSE(first->Close());
  // The same address binds once the first server is closed. This server is a temporary and frees
  // the port again at the end of the statement.
  EXPECT_TRUE(UDPServer("udp4", addr).ok());
  EXPECT_FALSE(UDPServer("udp", "127.0.0.1").ok());  // no port
}

TEST(UdpListener, NamedHostBindsIPv4AndTheWildcardTakesLoopbackTraffic) {
  auto named = UDPServer("udp", "localhost:0");
  ASSERT_TRUE(named.ok()) << named.error().message();
  // "localhost" may resolve to an IPv6 address as well; the listener is expected to choose the
  // IPv4 one.
  EXPECT_TRUE(named.value()->LocalAddr().starts_with("127.0.0.1:")) << named.value()->LocalAddr();

  auto any = UDPServer("udp", ":0");
  ASSERT_TRUE(any.ok()) << any.error().message();
  Loop loop(*any.value(), Loop::kText);
  const std::string addr = any.value()->LocalAddr();
  // A wildcard address is no target to dial, so only its port is used. Searching for the last
  // colon also works if the host part is an IPv6 address with colons in it.
  const std::string port = addr.substr(addr.rfind(':') + 1);
  ASSERT_FALSE(DialOrDie("127.0.0.1:" + port)->Send("wild 1"));
  metric::ObservationBatch batch = loop.Next();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Name, "wild");
}

TEST(UdpBinary, MessagesBecomeBatchesAndBadOnesAreLogged) {
  auto server = BindLoopback();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kBinary, &log);
  auto client = DialOrDie(server->LocalAddr());
  std::vector<metric::Observation> obs = {Obs(3, "x", 1, 'c', 1600000000),
                                          Obs(3, "y", 2, 'g', 1600000000)};
  ASSERT_FALSE(client->Send(OneMessage(obs)));
  // Binary samples keep the timestamp they were sent with, so the whole batch can be compared,
  // unlike the text tests.
  EXPECT_EQ(loop.Next(), obs);

  std::vector<uint8_t> bad = OneMessage(obs);
  // One byte too many: the header still says 38 while 39 bytes arrive.
  bad.push_back(0);
  ASSERT_FALSE(client->Send(bad));
  std::vector<uint8_t> huge(8000, 0);
  // 0x1f40 is 8000, high byte first, so the header agrees with what is sent. The listener gets
  // only 7735 of those bytes, and the mismatch is what it logs.
  huge[0] = 0x1f;
  huge[1] = 0x40;
  ASSERT_FALSE(client->Send(huge));
  std::vector<metric::Observation> withInf = obs;
  // Only the sample with the infinite value is dropped; its neighbour in the same message must
  // survive.
  withInf[0].Value = std::numeric_limits<double>::infinity();
  ASSERT_FALSE(client->Send(OneMessage(withInf)));
  // The two corrupt messages give no batch, so the next one to arrive belongs to the third
  // message.
  metric::ObservationBatch batch = loop.Next();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], obs[1]);
  EXPECT_THAT(log.Lines(),
              ElementsAre("ReceiveGobMessages: header specifies payload size 38 but payload is "
                          "39 bytes, corrupt data",
                          "ReceiveGobMessages: header specifies payload size 8000 but payload "
                          "is 7735 bytes, corrupt data",
                          "ReceiveGobMessages: dropped 1 samples with non-finite values"));
}

TEST(NewServer, ChoosesTheKind) {
  auto udp = NewServer("auto", "127.0.0.1:0");
  ASSERT_TRUE(udp.ok()) << udp.error().message();
  EXPECT_NE(dynamic_cast<udpserver*>(udp.value().get()), nullptr);

  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/plx-ingest-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/ipc.gob";
  {
    // The inner block destroys this server before its directory is removed below.
    auto local = NewServer("auto", path);
    ASSERT_TRUE(local.ok()) << local.error().message();
    EXPECT_NE(dynamic_cast<unixserver*>(local.value().get()), nullptr);
    Incoming incoming(1);
    // The Unix listener takes binary messages only; asking it for text is a programming error and
    // throws.
    EXPECT_THROW(local.value()->ReceiveMessages(incoming, nullptr), core::ProgrammingError);
  }
  std::filesystem::remove_all(dir);
  try {
    // An unknown network name throws, whereas a bad address comes back as an error in the result.
    NewServer("tcp", "127.0.0.1:0");
    FAIL() << "no programming error";
  } catch (const core::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "unsupported network type: tcp");
  }
}

// A private directory holding the socket path; removed with everything in it.
class UnixTest : public ::testing::Test {
 protected:
  // Each test gets a directory of its own. The path is kept short, 30 characters in all, because a
  // Unix socket address has room for only about a hundred (108 bytes on Linux).
  void SetUp() override {
    char dir[] = "/tmp/plx-ingest-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/ipc.gob";
  }
  // Runs after the test body's locals are gone, so servers and loops have already closed when the
  // directory is deleted.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns nullptr after recording the failure if the socket cannot be set up.
  std::unique_ptr<unixserver> Listen(UnixServerOptions options = {}) {
    auto s = UnixListen(path_, std::move(options));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // A raw client socket, so tests can write partial messages and odd bytes.
  int RawConnect() {
    // The caller owns the descriptor and must close it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // True when the server ends the stream of a connected client (it refused or closed
  // the connection) within kWait; false when the connection stays open.
  static bool StreamEnded(int fd) {
    // An ended stream counts as readable, so poll wakes for it as well as for data. The read tells
    // them apart: 0 bytes is an orderly end, and ECONNRESET is what a client may see when the
    // server closed with data still unread. A byte of data means the connection is open.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) {
      return false;
    }
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(UnixTest, TwoMessagesThenDisconnect) {
  auto server = Listen();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kBinary, &log);
  std::vector<metric::Observation> first = {Obs(1, "a", 1, 'g', 1600000000)};
  std::vector<metric::Observation> second = {Obs(2, "b", 2, 'c', 1600000001),
                                             Obs(2, "c", 3, 'd', 1600000001)};
  {
    // The client lives only in this block, so its connection ends right after the second message.
    // Both batches must still arrive, with the end of stream logged after them.
    auto client = DialOrDie("unix:" + path_);
    ASSERT_FALSE(client->Send(OneMessage(first)));
    ASSERT_FALSE(client->Send(OneMessage(second)));
  }
  EXPECT_EQ(loop.Next(), first);
  EXPECT_EQ(loop.Next(), second);
  EXPECT_THAT(log.WaitForLines(1), ElementsAre("handleBinUnixConn error: end of stream"));
}

TEST_F(UnixTest, MessageDeliveredInPieces) {
  auto server = Listen();
  Loop loop(*server, Loop::kBinary);
  std::vector<metric::Observation> obs = {Obs(1, "piecewise.metric", 42, 'g', 1600000000)};
  std::vector<uint8_t> m = OneMessage(obs);
  int fd = RawConnect();
  // Five-byte pieces with pauses make the server assemble the message over many reads. The last
  // piece may be shorter.
  for (size_t off = 0; off < m.size(); off += 5) {
    ASSERT_GT(::write(fd, m.data() + off, std::min<size_t>(5, m.size() - off)), 0);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(loop.Next(), obs);
  ::close(fd);
}

TEST_F(UnixTest, BadMessageKeepsTheConnectionBadFramingEndsIt) {
  auto server = Listen();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kBinary, &log);
  int fd = RawConnect();
  std::vector<uint8_t> bad = OneMessage({Obs(1, "a", 1, 'g', 1)});
  // Byte 3 is the low byte of the count, which follows the two-byte size. The size stays correct,
  // so the server knows where the next message starts and can keep the connection.
  bad[3] = 2;  // count 2, one sample
  ASSERT_EQ(::write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  std::vector<metric::Observation> good = {Obs(1, "b", 2, 'g', 1)};
  std::vector<uint8_t> m = OneMessage(good);
  ASSERT_EQ(::write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
  EXPECT_EQ(loop.Next(), good);
  // Both messages were received; only the good one's observation counts.
  EXPECT_EQ(server->Counts().received, 2u);
  EXPECT_EQ(server->Counts().observations, 1u);
  // A size of 2 leaves no room for the rest of the header. With the framing itself wrong there is
  // no telling where the next message starts, so the connection ends.
  const uint8_t sizeTwo[] = {0, 2};
  ASSERT_EQ(::write(fd, sizeTwo, 2), 2);
  EXPECT_THAT(log.WaitForLines(2),
              ElementsAre("handleBinUnixConn: header specifies 2 observations but sample has 1, "
                          "corrupt data",
                          "handleBinUnixConn error: message header read has invalid payload"));
  ::close(fd);

  fd = RawConnect();
  // 0x1f40 is 8000, more than the server's buffer holds. It is refused from the size alone, before
  // any payload is sent.
  const uint8_t size8000[] = {0x1f, 0x40};
  ASSERT_EQ(::write(fd, size8000, 2), 2);
  EXPECT_THAT(log.WaitForLines(3),
              Contains("handleBinUnixConn error: buffer is too small for message size 8000"));
  ::close(fd);
}

TEST_F(UnixTest, CloseEndsOpenConnectionsAndRemovesTheFile) {
  auto server = Listen();
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kBinary, &log);
  auto c1 = DialOrDie("unix:" + path_);
  auto c2 = DialOrDie("unix:" + path_);
  std::vector<metric::Observation> obs = {Obs(1, "a", 1, 'g', 1)};
  ASSERT_FALSE(c1->Send(OneMessage(obs)));
  ASSERT_FALSE(c2->Send(OneMessage(obs)));
  // Waiting for one batch from each client proves that both were accepted. Without this, Close
  // could come before a connection was being served, and the count of two log lines below would
  // depend on timing.
  loop.Next();
  loop.Next();  // both connections are being served
  EXPECT_FALSE(server->Close());
  EXPECT_FALSE(std::filesystem::exists(path_));
  loop.Stop();
  EXPECT_TRUE(loop.Returned());
  std::vector<std::string> lines = log.Lines();
  // Counted rather than compared in order, because the connections and the accept loop end on
  // separate threads.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "handleBinUnixConn error: use of closed network connection"),
            2);
  EXPECT_THAT(lines, Contains("UnixServer.ReceiveBinaryMessages: listener closed; exiting"));
  // Unlike the UDP server, which returns an error, this one reports success when closed again.
  EXPECT_FALSE(server->Close());  // harmless
}

TEST_F(UnixTest, ConnectionsBeyondTheLimitAreRefusedAndLoggedOnce) {
  UnixServerOptions options;
  options.maxConnections = 2;
  auto server = Listen(options);
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kBinary, &log);
  std::vector<metric::Observation> obs = {Obs(1, "a", 1, 'g', 1)};
  auto c1 = DialOrDie("unix:" + path_);
  auto c2 = DialOrDie("unix:" + path_);
  ASSERT_FALSE(c1->Send(OneMessage(obs)));
  ASSERT_FALSE(c2->Send(OneMessage(obs)));
  // A batch from each client shows that both places are really taken before further connections
  // are tried.
  loop.Next();
  loop.Next();  // both are being served

  const int refused1 = RawConnect();
  const int refused2 = RawConnect();
  EXPECT_TRUE(StreamEnded(refused1));
  EXPECT_TRUE(StreamEnded(refused2));
  ::close(refused1);
  ::close(refused2);
  const std::string limitLine = "UnixServer.ReceiveBinaryMessages: 2 connections open on " + path_ +
                                "; refusing new ones until one ends";
  std::vector<std::string> lines = log.Lines();
  // Two refusals, one line: the limit is logged when it is first hit and not again for each
  // refused client.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), limitLine), 1);

  // A place comes free when a connection ends.
  c1.reset();
  // The second line, after the one about the limit, shows that the first client's connection has
  // ended. Dialling before that could find the place still taken.
  EXPECT_THAT(log.WaitForLines(2), Contains("handleBinUnixConn error: end of stream"));
  auto c3 = DialOrDie("unix:" + path_);
  ASSERT_FALSE(c3->Send(OneMessage(obs)));
  EXPECT_EQ(loop.Next(), obs);
  lines = log.Lines();
  // Still one: the new client got the free place and was not refused.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), limitLine), 1);
}

// Connections left open and silent hold their places only until the idle time-out: a
// flood of them shuts a new sender out no longer than that.
TEST_F(UnixTest, SilentConnectionsAreClosedAfterTheIdleTimeoutAndFreeTheirPlaces) {
  UnixServerOptions options;
  options.maxConnections = 2;
  options.idleTimeout = 300ms;
  auto server = Listen(options);
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kBinary, &log);
  const int silent1 = RawConnect();
  // Neither connection sends anything, so each holds its place only until 300ms have passed.
  const int silent2 = RawConnect();
  // Both places are taken: a sender is refused meanwhile.
  const int refused = RawConnect();
  EXPECT_TRUE(StreamEnded(refused));
  ::close(refused);

  EXPECT_TRUE(StreamEnded(silent1));
  EXPECT_TRUE(StreamEnded(silent2));
  ::close(silent1);
  ::close(silent2);
  // Three lines: one about the limit and one for each silent connection. The text is listed twice
  // because the matcher pairs each entry with a line of its own, so a single idle line would not
  // do.
  EXPECT_THAT(log.WaitForLines(3), IsSupersetOf({"handleBinUnixConn error: idle for 300ms",
                                                 "handleBinUnixConn error: idle for 300ms"}));
  std::vector<metric::Observation> obs = {Obs(1, "after.flood", 1, 'g', 1)};
  auto sender = DialOrDie("unix:" + path_);
  ASSERT_FALSE(sender->Send(OneMessage(obs)));
  EXPECT_EQ(loop.Next(), obs);
}

// The time-out counts from the last bytes received, not from the connection's start.
TEST_F(UnixTest, ConnectionThatKeepsSendingOutlivesTheIdleTimeout) {
  UnixServerOptions options;
  options.idleTimeout = 400ms;
  auto server = Listen(options);
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kBinary, &log);
  std::vector<metric::Observation> obs = {Obs(1, "steady", 1, 'g', 1)};
  auto sender = DialOrDie("unix:" + path_);
  const auto began = std::chrono::steady_clock::now();
  int sent = 0;
  // Runs for three times the time-out with pauses of about 100ms, so a limit counted from the
  // connection's start would end it partway through.
  while (std::chrono::steady_clock::now() - began < 1200ms) {
    ASSERT_FALSE(sender->Send(OneMessage(obs))) << "closed after " << sent << " messages";
    ++sent;
    EXPECT_EQ(loop.Next(), obs);
    std::this_thread::sleep_for(100ms);
  }
  // Checked before the silence begins; an empty log means that the connection was not closed while
  // it was sending.
  EXPECT_THAT(log.Lines(), IsEmpty());
  // Silent from here on: it goes.
  EXPECT_THAT(log.WaitForLines(1), ElementsAre("handleBinUnixConn error: idle for 400ms"));
}

TEST_F(UnixTest, DefaultLimitBoundsTheConnectionTasks) {
  auto server = Listen();
  Loop loop(*server, Loop::kBinary);
  std::vector<metric::Observation> obs = {Obs(1, "served", 1, 'g', 1)};
  const std::vector<uint8_t> m = OneMessage(obs);
  std::vector<int> fds;
  for (size_t i = 0; i < kMaxUnixConnections; ++i) {
    fds.push_back(RawConnect());
    // Each connection sends one message, so that the batches counted below prove that every one of
    // them is being served.
    ASSERT_EQ(::write(fds.back(), m.data(), m.size()), static_cast<ssize_t>(m.size()));
  }
  for (size_t i = 0; i < kMaxUnixConnections; ++i) ASSERT_EQ(loop.Next(), obs) << i;
  // Every place is taken: one more is refused, the others are still served.
  const int beyond = RawConnect();
  EXPECT_TRUE(StreamEnded(beyond));
  ::close(beyond);
  // Uses the oldest connection, to show that a refusal at the limit does not disturb those already
  // open.
  ASSERT_EQ(::write(fds.front(), m.data(), m.size()), static_cast<ssize_t>(m.size()));
  EXPECT_EQ(loop.Next(), obs);
  for (int fd : fds) ::close(fd);
}

TEST_F(UnixTest, ConnectionWhoseTaskCannotStartIsRefused) {
  // The first start fails as when the system is out of threads; later ones work.
  std::atomic<int> starts{0};
  // `startThread` replaces the way the server starts a connection's task. The lambda refers to
  // `starts`, which is declared before the server and so outlives it.
  UnixServerOptions options;
  options.startThread = [&](std::function<void()> body,
                            core::ThreadOptions o) -> core::Result<core::Thread> {
    if (starts.fetch_add(1) == 0)
      return core::Error("start thread: Resource temporarily unavailable");
    return core::StartThread(std::move(body), o);
  };
  auto server = Listen(options);
  test_support::CaptureLogger log;
  Loop loop(*server, Loop::kBinary, &log);
  const int first = RawConnect();
  // The client must see its stream end; a connection left open without a task would never be
  // answered.
  EXPECT_TRUE(StreamEnded(first));
  ::close(first);
  EXPECT_THAT(log.WaitForLines(1),
              ElementsAre("UnixServer.ReceiveBinaryMessages: connection refused on " + path_ +
                          " : start thread: Resource temporarily unavailable"));

  std::vector<metric::Observation> obs = {Obs(1, "next", 1, 'g', 1)};
  auto next = DialOrDie("unix:" + path_);
  // The accept loop carries on after a failed start, so the next client is served as usual.
  ASSERT_FALSE(next->Send(OneMessage(obs)));
  EXPECT_EQ(loop.Next(), obs);
  loop.Stop();  // returns: nothing waits for the task that never started
  EXPECT_TRUE(loop.Returned());
}

TEST_F(UnixTest, StarterThatThrowsLeavesTheServerClosable) {
  UnixServerOptions options;
  options.startThread = [](std::function<void()>,
                           core::ThreadOptions) -> core::Result<core::Thread> {
    throw std::bad_alloc();
  };
  auto server = Listen(options);
  Incoming incoming(1);
  // The exception leaves the read loop on this thread, so it must be caught here: one that escapes
  // a std::thread terminates the program.
  std::thread accept(
      [&] { EXPECT_THROW(server->ReceiveGobMessages(incoming, nullptr), std::bad_alloc); });
  const int fd = RawConnect();
  // The connection already accepted must still be closed when the starter throws.
  EXPECT_TRUE(StreamEnded(fd));
  ::close(fd);
  accept.join();
  EXPECT_FALSE(server->Close());  // returns: the loop and the refused connection are not counted
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(UnixTest, SocketFileIsOwnerAndGroupOnly) {
  auto server = Listen();
  struct stat st;
  // lstat examines the path itself, so a symbolic link there would not pass for a socket.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the permission bits and drops the file type, which is checked above.
  EXPECT_EQ(st.st_mode & 0777, kSocketFileMode);
}

TEST_F(UnixTest, StaleSocketIsReplaced) {
  // A socket file whose listener is gone: bound, never listening, closed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  // Binding creates the file, and closing the descriptor does not remove it, which leaves the
  // stale state the test needs.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path_));

  auto server = Listen();
  ASSERT_NE(server, nullptr);
  Loop loop(*server, Loop::kBinary);
  std::vector<metric::Observation> obs = {Obs(1, "fresh", 1, 'g', 1)};
  ASSERT_FALSE(DialOrDie("unix:" + path_)->Send(OneMessage(obs)));
  EXPECT_EQ(loop.Next(), obs);
}

TEST_F(UnixTest, LiveListenerIsNotTakenOver) {
  auto live = Listen();
  // No read loop is running yet, so a socket that merely listens already has to count as in use.
  auto second = UnixListen(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "socket is in use by a running listener: " + path_);
  // The first listener still serves.
  Loop loop(*live, Loop::kBinary);
  std::vector<metric::Observation> obs = {Obs(1, "still", 1, 'g', 1)};
  // The message goes by the same path, which shows that the failed attempt neither removed nor
  // replaced the first listener's file.
  ASSERT_FALSE(DialOrDie("unix:" + path_)->Send(OneMessage(obs)));
  EXPECT_EQ(loop.Next(), obs);
}

TEST_F(UnixTest, RegularFileIsNotClobbered) {
  { std::ofstream(path_) << "keep me"; }
  auto server = UnixListen(path_);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().message(), "file exists and is not a socket: " + path_);
  std::ifstream in(path_);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(UnixTest, CloseBeforeAnyLoopAndLoopAfterClose) {
  auto server = Listen();
  EXPECT_FALSE(server->Close());
  EXPECT_FALSE(std::filesystem::exists(path_));
  Incoming incoming(1);
  // Runs on the test's own thread, so a loop that blocked after Close would hang the test.
  server->ReceiveGobMessages(incoming, nullptr);  // returns at once
}

#ifdef PLX_SEND_PATH
// The sender tool end to end: text over UDP and binary over the Unix socket.
int RunSender(const std::string& args) {
  // The command goes through the shell, so callers can quote arguments and redirect input within
  // `args`. A result of 0 means that the tool exited with success; its output is discarded.
  return std::system((std::string(PLX_SEND_PATH) + " " + args + " >/dev/null 2>&1").c_str());
}

TEST(PlxSend, TextOverUdp) {
  auto server = BindLoopback();
  Loop loop(*server, Loop::kText);
  ASSERT_EQ(RunSender("--text " + server->LocalAddr() + " 'host.metric 3 c' '7 other 2 g'"), 0);
  metric::ObservationBatch batch = loop.Next();
  // Both arguments are expected in one batch. A leading number, as in '7 other 2 g', sets the
  // host.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Name, "host.metric");
  EXPECT_EQ(batch[0].Type, 'c');
  EXPECT_EQ(batch[1].Host, 7u);
}

TEST_F(UnixTest, PlxSendBinaryFromStandardInput) {
  auto server = Listen();
  Loop loop(*server, Loop::kBinary);
  ASSERT_EQ(RunSender("--bin unix:" + path_ + " < /dev/null"), 0);  // nothing to send
  const std::string input = dir_ + "/in.txt";
  { std::ofstream(input) << "5,disk.free,3.5,g,1600000000\n\n5,disk.used,1,g,1600000000\n"; }
  ASSERT_EQ(RunSender("--bin unix:" + path_ + " < " + input), 0);
  EXPECT_EQ(loop.Next(), (metric::ObservationBatch{Obs(5, "disk.free", 3.5, 'g', 1600000000),
                                                   Obs(5, "disk.used", 1, 'g', 1600000000)}));
  // Bad uses must exit with a nonzero status: a sample the tool rejects, text sent to a Unix
  // socket, and a missing target. Asking for help counts as success.
  EXPECT_NE(RunSender("--bin unix:" + path_ + " 5,x,1,t"), 0);
  EXPECT_NE(RunSender("--text unix:" + path_ + " 'a 1'"), 0);
  EXPECT_NE(RunSender("--bin"), 0);
  EXPECT_EQ(RunSender("-h"), 0);
}
#endif

}  // namespace
}  // namespace plx::ingest
