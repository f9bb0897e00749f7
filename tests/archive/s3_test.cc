#include "archive/s3.h"

#include <gtest/gtest.h>

#include "support/loopback_port.h"
#include "support/manual_clock.h"

#include <atomic>
#include <thread>

#include "archive/loopback_server.h"
#include "archive/sign.h"

namespace plx::archive {
namespace {

using std::chrono::system_clock;

// 2026-12-15 01:02:03 UTC, a Tuesday.
const system_clock::time_point kFixedTime =
    system_clock::time_point(std::chrono::seconds(1797296523));

Region LocalRegion(int port) {
  Region r = RegionNamed("us-east-1");
  r.Name = "local";
  r.S3Endpoint = "http://127.0.0.1:" + std::to_string(port);
  return r;
}

TEST(S3, CatalogueHasNineRegionsWithPathAddressing) {
  const auto& all = Regions();
  EXPECT_EQ(all.size(), 9u);
  for (const auto& [name, r] : all) {
    EXPECT_EQ(r.Name, name);
    EXPECT_TRUE(r.S3BucketEndpoint.empty()) << name;
    EXPECT_TRUE(r.S3Endpoint.starts_with("https://")) << name;
    EXPECT_EQ(r.S3LowercaseBucket, name != "us-east-1") << name;
    EXPECT_EQ(r.S3LocationConstraint, name != "us-east-1") << name;
  }
  EXPECT_EQ(RegionNamed("us-east-1").S3Endpoint, "https://s3.amazonaws.com");
  EXPECT_THROW(RegionNamed("mars-1"), core::ProgrammingError);
}

TEST(S3, BucketNamesLowerCasedOutsideUsEast1) {
  Auth a{"AK", "SK"};
  EXPECT_EQ(S3(a, RegionNamed("us-east-1")).GetBucket("MyBucket").Name(), "MyBucket");
  for (const char* region : {"eu-west-1", "us-west-2", "cn-north-1"})
    EXPECT_EQ(S3(a, RegionNamed(region)).GetBucket("MyBucket").Name(), "mybucket") << region;
}

TEST(S3, PreparePathAddressingAndSigning) {
  plx::test_support::ManualClock clock(kFixedTime);
  S3 client(Auth{"AK", "SK"}, RegionNamed("us-east-1"), clock);
  detail::S3Request req;
  req.method = "PUT";
  req.bucket = "b";
  req.path = "k";
  req.headers["Content-Type"] = {"application/x-gzip"};
  req.headers["x-amz-acl"] = {"private"};
  ASSERT_TRUE(detail::Prepare(client, req).ok());
  EXPECT_EQ(req.path, "/b/k");
  EXPECT_EQ(req.signpath, "/b/k");
  EXPECT_EQ(req.baseurl, "https://s3.amazonaws.com");
  EXPECT_EQ(req.headers["Host"], std::vector<std::string>{"s3.amazonaws.com"});
  EXPECT_EQ(req.headers["Date"], std::vector<std::string>{"Tue, 15 Dec 2026 01:02:03 UTC"});
  const std::string want = SignatureOf("SK",
                                       "PUT\n\napplication/x-gzip\nTue, 15 Dec 2026 01:02:03 UTC\n"
                                       "x-amz-acl:private\n/b/k");
  EXPECT_EQ(req.headers["Authorization"], std::vector<std::string>{"AWS AK:" + want});
  auto url = detail::RequestUrl(req);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value(), "https://s3.amazonaws.com/b/k");
}

TEST(S3, VirtualHostBucketChecksAndBadEndpoint) {
  Region r = RegionNamed("us-east-1");
  r.S3BucketEndpoint = "https://${bucket}.s3.example.test";
  S3 client(Auth{"AK", "SK"}, r);
  detail::S3Request bad;
  bad.bucket = "a/b";
  EXPECT_EQ(detail::Prepare(client, bad).message(), "bad S3 bucket: \"a/b\"");

  detail::S3Request good;
  good.bucket = "bk";
  good.path = "/o";
  ASSERT_TRUE(detail::Prepare(client, good).ok());
  EXPECT_EQ(good.method, "GET");
  EXPECT_EQ(good.baseurl, "https://bk.s3.example.test");
  EXPECT_EQ(good.path, "/o");
  EXPECT_EQ(good.signpath, "/bk/o");

  Region broken = RegionNamed("us-east-1");
  broken.S3Endpoint = "no-scheme";
  detail::S3Request req;
  req.bucket = "b";
  EXPECT_EQ(detail::Prepare(S3(Auth{}, broken), req).message(),
            "bad S3 endpoint URL \"no-scheme\": missing scheme");
}

TEST(S3, EndpointUrlsGiveTheHostHeaderOrAClearError) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://s3.example.test", "s3.example.test"},
      {"HTTP://Store.Example:9000/ignored?x#y", "Store.Example:9000"},
      {"http://[::1]:9", "[::1]:9"},
      {"://x", "bad S3 endpoint URL \"://x\": missing scheme"},
      {"ftp://h", "bad S3 endpoint URL \"ftp://h\": unsupported scheme"},
      {"https://", "bad S3 endpoint URL \"https://\": missing host"},
      {"https://a b", "bad S3 endpoint URL \"https://a b\": invalid host"},
      {"https://user@h", "bad S3 endpoint URL \"https://user@h\": invalid host"},
  };
  for (const auto& [endpoint, want] : cases) {
    Region r = RegionNamed("us-east-1");
    r.S3Endpoint = endpoint;
    detail::S3Request req;
    req.bucket = "b";
    core::Error err = detail::Prepare(S3(Auth{}, r), req);
    EXPECT_EQ(err.ok() ? req.headers["Host"].at(0) : err.message(), want) << endpoint;
  }
}

TEST(S3, QueryIsSortedAndFormEncoded) {
  detail::S3Request req;
  req.baseurl = "http://127.0.0.1:9";
  req.path = "/b/a key";
  req.params = {{"z", {"1"}}, {"a", {"x y&"}}};
  auto url = detail::RequestUrl(req);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value(), "http://127.0.0.1:9/b/a%20key?a=x+y%26&z=1");
}

TEST(S3, BuildErrorFromXmlOrStatusText) {
  auto e = detail::BuildError(
      403, "403 Forbidden",
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
      "<RequestId>R1</RequestId><HostId>H1</HostId></Error>");
  EXPECT_EQ(e.StatusCode, 403);
  EXPECT_EQ(e.Code, "AccessDenied");
  EXPECT_EQ(e.Message, "Access Denied");
  EXPECT_EQ(e.RequestId, "R1");
  EXPECT_EQ(e.HostId, "H1");
  auto plain = detail::BuildError(500, "500 Internal Server Error", "");
  EXPECT_EQ(plain.StatusCode, 500);
  EXPECT_EQ(plain.Message, "500 Internal Server Error");
  EXPECT_EQ(detail::BuildError(502, "502 Bad Gateway", "<not xml").Message, "502 Bad Gateway");
}

// An object store on loopback that checks every signature independently and stores the
// objects it accepts.
class SigningStore {
 public:
  explicit SigningStore(std::string secret) : secret_(std::move(secret)) {
    server_.http.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (forced_status_ != 0) {
        res.status = forced_status_;
        res.set_content(forced_body_, "application/xml");
        return;
      }
      Multimap headers;
      for (const auto& [k, v] : req.headers) headers[k].push_back(v);
      const std::string want =
          "AWS AK:" + SignatureOf(secret_, StringToSign(req.method, req.path, {}, headers));
      if (req.get_header_value("Authorization") != want) {
        res.status = 403;
        res.set_content(
            "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
            "calculated does not match the signature you provided.</Message></Error>",
            "application/xml");
        return;
      }
      last_path_ = req.path;
      last_body_ = req.body;
      last_type_ = req.get_header_value("Content-Type");
      last_acl_ = req.get_header_value("x-amz-acl");
      res.status = success_status_;
    });
    server_.Start();
  }
  int port() const { return server_.port(); }

  test_support::LoopbackServer server_;
  std::string secret_;
  int success_status_ = 200;
  int forced_status_ = 0;
  std::string forced_body_;
  std::string last_path_, last_body_, last_type_, last_acl_;
};

TEST(S3, PutIsAcceptedByAVerifyingServer) {
  SigningStore store("SK");
  S3 client(Auth{"AK", "SK"}, LocalRegion(store.port()));
  PutResult r =
      client.GetBucket("Bk").Put("dump-1.json.gz", "abc", "application/x-gzip", "private");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(store.last_path_, "/Bk/dump-1.json.gz");
  EXPECT_EQ(store.last_body_, "abc");
  EXPECT_EQ(store.last_type_, "application/x-gzip");
  EXPECT_EQ(store.last_acl_, "private");
}

TEST(S3, WrongSecretIsRefusedWithTheServiceMessage) {
  SigningStore store("SK");
  S3 client(Auth{"AK", "not-the-secret"}, LocalRegion(store.port()));
  PutResult r = client.GetBucket("b").Put("k", "abc", "application/x-gzip", "private");
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.service.has_value());
  EXPECT_EQ(r.service->StatusCode, 403);
  EXPECT_EQ(r.service->Code, "SignatureDoesNotMatch");
  EXPECT_EQ(r.error.message(), r.service->Message);
  EXPECT_EQ(r.error.message().find("not-the-secret"), std::string::npos);
}

TEST(S3, StatusHandling) {
  SigningStore store("SK");
  S3 client(Auth{"AK", "SK"}, LocalRegion(store.port()));
  Bucket b = client.GetBucket("b");

  store.success_status_ = 204;
  EXPECT_TRUE(b.Put("k", "x", "t", "private").ok());

  store.forced_status_ = 500;
  store.forced_body_ = "";
  PutResult r = b.Put("k", "x", "t", "private");
  ASSERT_TRUE(r.service.has_value());
  EXPECT_EQ(r.service->StatusCode, 500);
  EXPECT_EQ(r.error.message(), "500 Internal Server Error");

  store.forced_status_ = 403;
  store.forced_body_ = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  r = b.Put("k", "x", "t", "private");
  ASSERT_TRUE(r.service.has_value());
  EXPECT_EQ(r.service->StatusCode, 403);
  EXPECT_EQ(r.error.message(), "Access Denied");
}

TEST(S3, TransportErrorIsReturned) {
  S3 client(Auth{"AK", "SK"}, LocalRegion(plx::test_support::UnusedTcpPort()));
  PutResult r = client.GetBucket("b").Put("k", "x", "t", "private");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.service.has_value());
}

}  // namespace
}  // namespace plx::archive
