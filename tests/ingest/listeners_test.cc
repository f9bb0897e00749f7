#include "ingest/listeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/loopback_port.h"

namespace plx::ingest {
namespace {

namespace fs = std::filesystem;

// A loopback UDP socket bound to a free port, held for the test.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~HeldPort() { ::close(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  int fd_;
  std::string addr_;
};

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent_listeners_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ListenersTest, OpensOnlyTheConfiguredOnes) {
  const std::string sock = (dir_ / "ipc.gob").string();
  struct Case {
    ListenerUris uris;
    bool text, binary, unixBinary;
  };
  const Case cases[] = {
      {{"127.0.0.1:0", "", ""}, true, false, false},
      {{"", "127.0.0.1:0", ""}, false, true, false},
      {{"", "", sock}, false, false, true},
      {{"127.0.0.1:0", "127.0.0.1:0", sock}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uris.text + "|" + c.uris.binary + "|" + c.uris.unixBinary);
    auto l = OpenListeners(c.uris);
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(l->text != nullptr, c.text);
    EXPECT_EQ(l->binary != nullptr, c.binary);
    EXPECT_EQ(l->unixBinary != nullptr, c.unixBinary);
    EXPECT_EQ(fs::is_socket(sock), c.unixBinary);
    l->CloseAll();
    // Closed listeners give their addresses back: the same set opens again.
    auto again = OpenListeners(c.uris);
    ASSERT_TRUE(again.ok()) << again.error().message();
    again->CloseAll();
  }
}

TEST_F(ListenersTest, StartUpFailuresAreErrorsWithTheirTexts) {
  HeldPort busy;
  struct Case {
    ListenerUris uris;
    std::string want;  // the error text, or a part of it
  };
  const Case cases[] = {
      {{"", "", ""}, "no listening URIs"},
      {{"", "", "relative/ipc.gob"},
       "binary UDS uri must start with / and end in .gob: relative/ipc.gob"},
      {{"", "", "/tmp/ipc.sock"},
       "binary UDS uri must start with / and end in .gob: /tmp/ipc.sock"},
      {{"", "", ".gob"}, "binary UDS uri must start with / and end in .gob: .gob"},
      {{busy.addr(), "", ""}, busy.addr()},
      {{"", busy.addr(), ""}, busy.addr()},
      // A bad Unix address is fatal even when a UDP listener is open.
      {{"127.0.0.1:0", "", "ipc.gob"}, "binary UDS uri must start with / and end in .gob: ipc.gob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uris.text + "|" + c.uris.binary + "|" + c.uris.unixBinary);
    auto l = OpenListeners(c.uris);
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.error().message().find(c.want), std::string::npos) << l.error().message();
  }
}

TEST_F(ListenersTest, UnixListenerThatCannotOpenIsLeftOutWhenAnotherRuns) {
  // The folder of the socket does not exist: a warning, and the UDP listener alone.
  const std::string sock = (dir_ / "missing" / "ipc.gob").string();
  auto l = OpenListeners({"127.0.0.1:0", "", sock});
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_NE(l->text, nullptr);
  EXPECT_EQ(l->unixBinary, nullptr);
  l->CloseAll();
  // Alone it leaves no listener at all.
  auto none = OpenListeners({"", "", sock});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no listening URIs");
}

// The kernel receive buffer of this process's UDP socket bound to `port`, or -1.
int ReceiveBufferOfPort(int port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int type = 0;
    socklen_t typeLen = sizeof type;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port) {
      continue;
    }
    int bytes = 0;
    socklen_t bytesLen = sizeof bytes;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &bytesLen);
    return bytes;
  }
  return -1;
}

// Both UDP listeners ask for the large buffer, the text one included: the system's
// default holds too little text input for a listener that waits for its core. The kernel
// grants at most net.core.rmem_max of it, and reports twice what it granted.
TEST_F(ListenersTest, BothUdpListenersAskForTheLargeReceiveBuffer) {
  std::ifstream maxFile("/proc/sys/net/core/rmem_max");
  long rmemMax = 0;
  ASSERT_TRUE(maxFile >> rmemMax);
  const long want = 2 * std::min<long>(kReadBufferBytes, rmemMax);
  const int text = test_support::FreeUdpPort();
  const int binary = test_support::FreeUdpPort();
  ASSERT_NE(text, binary);
  auto l = OpenListeners(
      {"127.0.0.1:" + std::to_string(text), "127.0.0.1:" + std::to_string(binary), ""});
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(ReceiveBufferOfPort(text), want);
  EXPECT_EQ(ReceiveBufferOfPort(binary), want);
  l->CloseAll();
}

}  // namespace
}  // namespace plx::ingest
