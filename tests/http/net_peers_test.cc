// The transport as NetSetup configures it, against real proxies on 127.0.0.1 started here
// (microsocks for SOCKS5, tinyproxy for HTTP CONNECT) and a scripted SOCKS5 server for the
// answers real servers never give.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "http/net_setup.h"
#include "http/testing/loopback_server.h"
#include "http/testing/peer.h"

namespace plx::http {
namespace {

using plx::testing::Accepting;
using plx::testing::FreePort;
using plx::testing::Listener;
using plx::testing::LoopbackServer;
using plx::testing::Peer;
using ::testing::HasSubstr;
using ::testing::Not;

// The HTTPS server the requests are meant for, trusted through the settings only.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = plx::testing::MakeTestCert();
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    cert_ = cert.value();
    server_ = std::make_unique<LoopbackServer>(cert_.cert_file, cert_.key_file);
    server_->http().Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      seen_via_.store(req.has_header("Via"));
      res.set_content("secure hello", "text/plain");
    });
    ASSERT_GT(server_->Start(), 0);
  }
  void TearDown() override {
    SetTransport(TransportSettings{});
    server_.reset();
    plx::testing::RemoveTestCert(cert_);
  }
  // Installs the set-up for `proxy_uri`, trusting the test certificate.
  void PrepareTransport(const std::string& proxy_uri, std::vector<std::string> connect_to = {}) {
    NetOptions o;
    o.proxy_uri = proxy_uri;
    auto s = BuildNetSettings(o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    s->ca_pem = cert_.cert_pem;
    s->connect_to = std::move(connect_to);
    SetTransport(std::move(s.value()));
  }
  Outcome Get(const std::string& url) {
    Request r;
    r.url = url;
    r.timeout = std::chrono::seconds(20);
    return Do(r);
  }

  plx::testing::TestCert cert_;
  std::unique_ptr<LoopbackServer> server_;
  std::atomic<bool> seen_via_{false};
};

TEST_F(PeersTest, SocksProxyWithUserNameAndPassword) {
  int port = FreePort();
  Peer socks("microsocks",
             {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "agent", "-P", "s3cret"}, port);
  ASSERT_EQ(socks.Problem("microsocks"), "");
  std::string at = "127.0.0.1:" + std::to_string(port);

  PrepareTransport("socks5://agent:s3cret@" + at);
  Outcome out = Get(server_->Url() + "/hello");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->body, "secure hello");
  // The request really went through the proxy: with the proxy gone it cannot be made.
  PrepareTransport("socks5://agent:wrong@" + at);
  out = Get(server_->Url() + "/hello");
  EXPECT_THAT(out.error.message(),
              HasSubstr(": proxy: SOCKS5 proxy at " + at + " rejected username/password"));
  EXPECT_EQ(out.kind, ErrorKind::kProxy);
  EXPECT_FALSE(out.response.has_value());

  PrepareTransport("socks5://" + at);  // no credentials offered
  out = Get(server_->Url() + "/hello");
  EXPECT_THAT(out.error.message(),
              HasSubstr(": proxy: SOCKS5 proxy at " + at + " requires authentication"));
}

TEST_F(PeersTest, HttpProxyTunnelsAndTheLinkLocalAddressGoesDirect) {
  int port = FreePort();
  char tmpl[] = "/tmp/plx-tinyproxy-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  {
    std::ofstream(dir + "/filter") << "169\\.254\\.\n";
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
         << "ConnectPort " << server_->port()
         << "\nMaxClients 10\nLogLevel Info\n"
         // Should a request for the link-local address reach the proxy, it is refused
         // there rather than sent anywhere.
         << "Filter \"" << dir << "/filter\"\nFilterURLs On\n";
  }
  Peer proxy("tinyproxy", {"-d", "-c", dir + "/tinyproxy.conf"}, port);
  ASSERT_EQ(proxy.Problem("tinyproxy"), "");

  // A stand-in for the link-local metadata service, reached under that address.
  LoopbackServer standin;
  std::atomic<bool> standin_via{true};
  standin.http().Get("/latest", [&](const httplib::Request& req, httplib::Response& res) {
    standin_via.store(req.has_header("Via"));
    res.set_content("metadata", "text/plain");
  });
  ASSERT_GT(standin.Start(), 0);
  PrepareTransport("http://127.0.0.1:" + std::to_string(port),
                   {"169.254.169.254:80:127.0.0.1:" + std::to_string(standin.port())});

  Outcome out = Get(server_->Url() + "/hello");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->body, "secure hello");
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server_->port())));

  out = Get("http://169.254.169.254/latest");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->status, 200);
  EXPECT_EQ(out.response->body, "metadata");
  EXPECT_FALSE(standin_via.load());
  EXPECT_THAT(proxy.Log(), Not(HasSubstr("169.254")));
  std::system(("rm -rf " + dir).c_str());
}

// A SOCKS5 server that answers each connection from a script, for the answers real
// servers never give. It records what the client sent.
class ScriptedSocks {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedSocks(Script script) : script_(std::move(script)) {
    fd_ = Listener(port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        script_(c);
        close(c);
      }
    });
  }
  ~ScriptedSocks() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void Send(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (w <= 0) return;
    sent += static_cast<size_t>(w);
  }
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Reads a connect request for a destination name; returns the name.
std::string ReadConnectRequest(int fd) {
  std::string head = ReadN(fd, 5);
  if (head.size() < 5) return "";
  std::string name = ReadN(fd, static_cast<unsigned char>(head[4]));
  ReadN(fd, 2);
  return head.substr(0, 4) == Bytes({5, 1, 0, 3}) ? name : "bad request";
}

TEST(ScriptedSocksTest, ReplyCodesAndBrokenAnswersReadAsOurTexts) {
  const std::string ok_greeting = Bytes({5, 0});
  auto reply = [](int code) { return Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
  struct Case {
    std::string name;
    ScriptedSocks::Script script;
    std::string want;  // after "proxy: " / "SOCKS5 proxy at A"
  };
  auto code_case = [&](int code, const std::string& text) {
    return Case{"reply " + std::to_string(code),
                [=](int fd) {
                  ReadN(fd, 3);
                  Send(fd, ok_greeting);
                  ReadConnectRequest(fd);
                  Send(fd, reply(code));
                },
                "proxy: SOCKS5 proxy at A failed to connect: " + text};
  };
  std::vector<Case> cases = {
      code_case(1, "general failure"),
      code_case(2, "connection forbidden"),
      code_case(3, "network unreachable"),
      code_case(4, "host unreachable"),
      code_case(5, "connection refused"),
      code_case(6, "TTL expired"),
      code_case(7, "command not supported"),
      code_case(8, "address type not supported"),
      code_case(9, "unknown error"),
      code_case(12, "unknown error"),
      {"no acceptable method",
       [&](int fd) {
         ReadN(fd, 3);
         Send(fd, Bytes({5, 0xff}));
       },
       "proxy: SOCKS5 proxy at A requires authentication"},
      {"bad version",
       [&](int fd) {
         ReadN(fd, 3);
         Send(fd, Bytes({4, 0}));
       },
       "proxy: SOCKS5 proxy at A has unexpected version"},
      {"greeting cut short",
       [&](int fd) {
         ReadN(fd, 3);
         Send(fd, Bytes({5}));
       },
       "proxy: failed to read greeting from SOCKS5 proxy at A: "},
      {"connect reply cut short",
       [&](int fd) {
         ReadN(fd, 3);
         Send(fd, ok_greeting);
         ReadConnectRequest(fd);
         Send(fd, Bytes({5, 0, 0}));
       },
       "proxy: failed to read connect reply from SOCKS5 proxy at A: "},
      {"bound address cut short",
       [&](int fd) {
         ReadN(fd, 3);
         Send(fd, ok_greeting);
         ReadConnectRequest(fd);
         Send(fd, Bytes({5, 0, 0, 1, 127, 0}));
       },
       "proxy: failed to read address from SOCKS5 proxy at A: "},
      {"unknown bound address type",
       [&](int fd) {
         ReadN(fd, 3);
         Send(fd, ok_greeting);
         ReadConnectRequest(fd);
         Send(fd, Bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}));
       },
       "proxy: got unknown address type "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocks server(c.script);
    std::string at = "127.0.0.1:" + std::to_string(server.port());
    NetOptions o;
    o.proxy_uri = "socks5://" + at;
    ASSERT_TRUE(NetSetup(o).ok());
    Request r;
    r.url = "http://api.example/v1";
    r.timeout = std::chrono::seconds(10);
    Outcome out = Do(r);
    std::string want = c.want;
    if (size_t a = want.find(" at A"); a != std::string::npos) want.replace(a + 4, 1, at);
    EXPECT_THAT(out.error.message(), HasSubstr("GET http://api.example/v1: " + want));
    EXPECT_EQ(out.kind, ErrorKind::kProxy) << out.error.message();
  }
  SetTransport(TransportSettings{});
}

TEST(ScriptedSocksTest, GreetingCredentialsAndNameGoToTheProxyAsSent) {
  std::string greeting, auth, name;
  Outcome out;
  {
    ScriptedSocks server([&](int fd) {
      greeting = ReadN(fd, 4);
      Send(fd, Bytes({5, 2}));
      std::string head = ReadN(fd, 2);
      std::string user = ReadN(fd, static_cast<unsigned char>(head[1]));
      std::string plen = ReadN(fd, 1);
      auth = head + user + plen + ReadN(fd, static_cast<unsigned char>(plen[0]));
      Send(fd, Bytes({1, 0}));
      name = ReadConnectRequest(fd);
      Send(fd, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
      // Now the tunnel: answer the HTTP request that comes through it.
      std::string req;
      char ch;
      while (req.find("\r\n\r\n") == std::string::npos && read(fd, &ch, 1) == 1) req += ch;
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntunnel!\n");
    });
    NetOptions o;
    o.proxy_uri = "socks5://us%40er:p%3Aw@127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(NetSetup(o).ok());
    Request r;
    r.url = "http://api.example:8080/v1";
    r.timeout = std::chrono::seconds(10);
    out = Do(r);
    SetTransport(TransportSettings{});
  }  // the server's thread is joined: what it recorded can be read
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->body, "tunnel!\n");
  EXPECT_EQ(greeting, Bytes({5, 2, 0, 2}));
  EXPECT_EQ(auth, Bytes({1, 5}) + "us@er" + Bytes({3}) + "p:w");
  EXPECT_EQ(name, "api.example");
}

TEST(ScriptedSocksTest, AuthenticationReplyCutShort) {
  ScriptedSocks server([](int fd) {
    ReadN(fd, 4);
    Send(fd, Bytes({5, 2}));
    ReadN(fd, 3 + 4 + 2);  // 1, len, "user", len, "pw"
    Send(fd, Bytes({1}));
  });
  std::string at = "127.0.0.1:" + std::to_string(server.port());
  NetOptions o;
  o.proxy_uri = "socks5://user:pw@" + at;
  ASSERT_TRUE(NetSetup(o).ok());
  Request r;
  r.url = "http://api.example/v1";
  r.timeout = std::chrono::seconds(10);
  Outcome out = Do(r);
  SetTransport(TransportSettings{});
  EXPECT_THAT(
      out.error.message(),
      HasSubstr(": proxy: failed to read authentication reply from SOCKS5 proxy at " + at + ": "));
}

TEST(ScriptedSocksTest, OverlongUserNameOffersOnlyNoAuthentication) {
  std::string greeting;
  Outcome out;
  {
    ScriptedSocks server([&](int fd) {
      greeting = ReadN(fd, 3);
      Send(fd, Bytes({5, 0xff}));
    });
    NetOptions o;
    o.proxy_uri =
        "socks5://" + std::string(256, 'u') + ":pw@127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(NetSetup(o).ok());
    Request r;
    r.url = "http://api.example/v1";
    r.timeout = std::chrono::seconds(10);
    out = Do(r);
    SetTransport(TransportSettings{});
  }
  EXPECT_EQ(greeting, Bytes({5, 1, 0}));
  EXPECT_THAT(out.error.message(), HasSubstr("requires authentication"));
}

}  // namespace
}  // namespace plx::http
