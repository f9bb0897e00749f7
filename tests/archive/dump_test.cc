/*
 * Archives metric samples as gzipped JSON in an S3-style store and checks the key, the stored
 * bytes, the errors and the log lines. RecordingStore keeps what was uploaded to a local server,
 * or plays a failing store when a test changes its status. A key joins the start time of the
 * sample with a hash of the compressed bytes, so equal content has to produce equal bytes. One
 * test repeats the upload against a separate s3rver process and reads the object back.
 */
#include "archive/dump.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "archive/loopback_server.h"
#include "compress/gzip.h"
#include "log/log.h"
#include "payload/json_reader.h"
#include "support/s3rver_peer.h"

namespace plx::archive {
namespace {

namespace fs = std::filesystem;
using payload::HostMetrics;
using payload::MetricPoint;
using payload::MetricSeries;
using payload::Payload;

// The second host ID is 5 * 2^32 + 42 = 21474836522, so tests can tell the full ID from its low 32
// bits, which are 42.
Payload SamplePayload() {
  return Payload{
      HostMetrics{7, {}},  // no series: skipped when choosing the start
      HostMetrics{(uint64_t{5} << 32) | 42,
                  {MetricSeries{"cpu.user", 1797296520, {{0, 1.5}, {59, 1e-7}}},
                   MetricSeries{"empty.series", 1797296520, {}}}},
  };
}

// Captures the last upload, accepting any signature.
class RecordingStore {
 public:
  // The handler captures this, so the object must stay where it was built. It reads status_ on
  // each request, which lets a test switch to failure between uploads; refused uploads are not
  // recorded.
  RecordingStore() {
    server_.http.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (status_ != 200) {
        res.status = status_;
        res.set_content(error_body_, "application/xml");
        return;
      }
      paths_.push_back(req.path);
      body_ = req.body;
      res.status = 200;
    });
    server_.Start();
  }
  DumpSettings Settings() const {
    DumpSettings s{"archive",
                   "AK",
                   "SK",
                   "https://api.example.test/v2",
                   "tok-123",
                   (uint64_t{5} << 32) | 42,
                   RegionNamed("us-east-1")};
    // Replaces the region's endpoint with the loopback address, so uploads stay on this machine.
    s.region->S3Endpoint = "http://127.0.0.1:" + std::to_string(server_.port());
    return s;
  }
  test_support::LoopbackServer server_;
  std::vector<std::string> paths_;
  std::string body_;
  int status_ = 200;
  std::string error_body_;
};

TEST(Dump, KeyShapeAndObjectContents) {
  RecordingStore store;
  Payload p = SamplePayload();
  auto out = DumpToS3(store.Settings(), p);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_TRUE(std::regex_match(out.key, std::regex("dump-1797296520-[0-9a-f]{64}\\.json\\.gz")))
      << out.key;
  // The hash covers the compressed bytes as uploaded, not the JSON inside them.
  EXPECT_EQ(out.key, "dump-1797296520-" + Sha(store.body_) + ".json.gz");
  ASSERT_EQ(store.paths_.size(), 1u);
  // The bucket is part of the path, not of the host name, which lets a bare IP address serve as
  // the endpoint.
  EXPECT_EQ(store.paths_[0], "/archive/" + out.key);

  // gzip header: no file name flag, zero modification time.
  ASSERT_GE(store.body_.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(store.body_[0]), 0x1f);
  EXPECT_EQ(store.body_[3], 0);
  // Bytes 4 to 7 hold the modification time. A real time there would change the hash, and so the
  // key, on every upload of the same sample.
  EXPECT_EQ(store.body_.substr(4, 4), std::string(4, '\0'));

  auto json = compress::Gunzip(store.body_);
  ASSERT_TRUE(json.ok());
  // OSHostID is 42, the low half of the configured ID. Host 7 is kept in the output although it
  // has no series.
  EXPECT_TRUE(json.value().starts_with(
      "{\"Endpoint\":\"https://api.example.test/v2\",\"Token\":\"tok-123\",\"OSHostID\":42,"
      "\"Metrics\":[{\"host\":7,\"metrics\":[]},"))
      << json.value();
  EXPECT_NE(json.value().find("{\"name\":\"empty.series\",\"startts\":1797296520,\"points\":[]}"),
            std::string::npos);
  auto doc = nlohmann::json::parse(json.value());
  // Plain json sorts members when dumping, so "points" now comes before "startts". The reader has
  // to accept them in either order.
  auto back = payload::ParsePayloadJson(doc["Metrics"].dump());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), p);
}

TEST(Dump, SameContentSameKey) {
  RecordingStore store;
  auto a = DumpToS3(store.Settings(), SamplePayload());
  auto b = DumpToS3(store.Settings(), SamplePayload());
  ASSERT_TRUE(a.error.ok());
  // The second upload goes to the same path as the first, so repeating a dump adds no second
  // object.
  EXPECT_EQ(a.key, b.key);
  Payload other = SamplePayload();
  // Only one value changes and the start time stays, so the difference in the key comes from the
  // hash alone.
  other[1].Metrics[0].Points[0].Y = 2.5;
  EXPECT_NE(DumpToS3(store.Settings(), other).key, a.key);
}

TEST(Dump, RefusesWhatCannotBeArchived) {
  RecordingStore store;
  DumpSettings s = store.Settings();
  // Blanks one setting at a time through a pointer to member, so each of the three is shown to be
  // required by itself.
  for (auto clear : {&DumpSettings::bucket, &DumpSettings::access_key, &DumpSettings::secret_key}) {
    DumpSettings missing = s;
    missing.*clear = "";
    EXPECT_EQ(DumpToS3(missing, SamplePayload()).error.message(), "dumpster not configured");
  }
  // A host without series counts as no metrics, because there is no start time to build the key
  // from.
  EXPECT_EQ(DumpToS3(s, Payload{HostMetrics{1, {}}}).error.message(), "empty metrics array");
  EXPECT_EQ(DumpToS3(s, Payload{}).error.message(), "empty metrics array");
  Payload inf = SamplePayload();
  // The payload encoder refuses infinity, whereas the encoder for API records writes null. The
  // failure comes before a key exists, so the key stays empty and nothing is uploaded.
  inf[1].Metrics[0].Points[0].Y = std::numeric_limits<double>::infinity();
  auto out = DumpToS3(s, inf);
  EXPECT_FALSE(out.error.ok());
  EXPECT_TRUE(out.key.empty());
  EXPECT_TRUE(store.paths_.empty());
}

TEST(Dump, UploadFailureKeepsTheKeyAndHidesSecrets) {
  RecordingStore store;
  store.status_ = 403;
  store.error_body_ = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  auto out = DumpToS3(store.Settings(), SamplePayload());
  // Only the Message text of the XML answer is reported. The key is still returned, since it was
  // computed before the upload failed.
  EXPECT_EQ(out.error.message(), "Access Denied");
  EXPECT_TRUE(out.key.starts_with("dump-1797296520-"));
}

TEST(Dump, RealS3CompatibleServerStoresTheObject) {
  // The process ID in the directory name keeps test runs at the same time from sharing a store.
  plx::test_support::S3rverPeer server(fs::temp_directory_path() /
                                       ("plx-s3rver-" + std::to_string(getpid())));
  ASSERT_TRUE(server.Installed()) << "test peer missing: run scripts/install-deps.sh";
  ASSERT_TRUE(server.WaitReady()) << "s3rver did not start";
  DumpSettings s{"plx-archive",           "S3RVER", "S3RVER", "https://api.example.test", "tok", 42,
                 RegionNamed("us-east-1")};
  s.region->S3Endpoint = server.Endpoint();
  auto out = DumpToS3(s, SamplePayload());
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  // Exactly one object under the returned key: the upload leaves nothing else in the bucket.
  EXPECT_EQ(server.Keys(), std::vector<std::string>{out.key});
  EXPECT_EQ(server.Get(out.key + ".missing"), std::nullopt);

  httplib::Client c("127.0.0.1", server.port());
  auto got = c.Get(("/plx-archive/" + out.key).c_str());
  // An empty result means that the request itself failed, so this check has to come before the
  // status is read.
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/x-gzip");
  // Hashing the downloaded bytes and getting the same key shows that the object was stored exactly
  // as sent.
  EXPECT_EQ(out.key, "dump-1797296520-" + Sha(got->body) + ".json.gz");
  auto json = compress::Gunzip(got->body);
  ASSERT_TRUE(json.ok());
  auto doc = nlohmann::json::parse(json.value());
  EXPECT_EQ(doc["OSHostID"], 42);
  auto back = payload::ParsePayloadJson(doc["Metrics"].dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), SamplePayload());
}

}  // namespace
}  // namespace plx::archive

namespace plx::archive {
namespace {

// A file that cannot be opened reads as an empty string, so the searches on its text fail instead
// of crashing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Dump, TimedDumpLogsTheOutcomeWithoutSecrets) {
  const fs::path logPath = fs::temp_directory_path() / ("plx-dump-log-" + std::to_string(getpid()));
  ASSERT_TRUE(log::UseLogfile(logPath.string()).ok());
  RecordingStore store;
  DumpSettings s = store.Settings();
  TimedDumpToS3(s, SamplePayload(), "dispatcher");
  // The same store now refuses uploads, so the second call logs a failure under a different caller
  // name.
  store.status_ = 403;
  store.error_body_ = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  TimedDumpToS3(s, SamplePayload(), "sender");
  // The text is copied before the file is removed, so a failing check below leaves no file behind.
  const std::string text = ReadFile(logPath);
  fs::remove(logPath);
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(\[INFO\] pid\[\d+\] dispatcher: sample archived \(dump-1797296520-[0-9a-f]{64}\.json\.gz\) \[request time: [0-9.]+(ns|µs|ms|s)\])")))
      << text;
  // A failed dump is also logged at INFO, with the store's message and the elapsed time, but as a
  // discarded sample.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(\[INFO\] pid\[\d+\] sender: discarding oldest sample: upload error: Access Denied \[request time: [0-9.]+(ns|µs|ms|s)\])")))
      << text;
  EXPECT_EQ(text.find(s.token), std::string::npos);
  // The secret is just "SK", so this fails if those two capitals appear side by side anywhere in
  // the log.
  EXPECT_EQ(text.find(s.secret_key), std::string::npos);
}

}  // namespace
}  // namespace plx::archive
