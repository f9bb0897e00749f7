#include "deliver/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "archive/dump.h"
#include "payload/json_reader.h"
#include "payload/series_codec.h"
#include "series/payload_limit.h"
#include "standin.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace plx::deliver {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr uint64_t kOwn = 42;
constexpr uint32_t kM0 = 1700000040;  // a whole minute
// A warning line that ends with `text`.
::testing::Matcher<const std::string&> WarnLine(const std::string& text) {
  return ::testing::AllOf(HasSubstr("[WARN] "), ::testing::EndsWith("] " + text));
}
// A warning line whose text after the level and pid matches `re`.
::testing::Matcher<const std::string&> WarnLineMatching(const std::string& re) {
  return MatchesRegex(".*\\[WARN\\] pid\\[[0-9]+\\] " + re);
}

const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1700000123));

payload::Payload Series(uint64_t host, const std::string& name) {
  return {payload::HostMetrics{host, {payload::MetricSeries{name, kM0, {{0, 1}, {5, 2.5}}}}}};
}

deliver::PendingUnit RawUnit(const std::string& name) {
  return deliver::NewPendingUnit(Series(kOwn, name));
}

// The comment a unit of Series(kOwn, name) carries once packed.
std::string CommentOf(const std::string& name) {
  deliver::PendingUnit u = RawUnit(name);
  EXPECT_TRUE(
      u.Pack([](const payload::Payload& p) { return payload::GetSeriesCompressed(p, -1); }).ok());
  return u.GetComment();
}

// Sets the process-wide payload limit for one test.
class PayloadLimit {
 public:
  explicit PayloadLimit(int64_t limit) { series::SetMaxMetricsPerPayload(limit); }
  ~PayloadLimit() { series::SetMaxMetricsPerPayload(series::kInitialMaxMetricsPerPayload); }
};

// The check-in state, recorded: every report with its message, in order.
class RecordingState final : public checkin::State {
 public:
  struct Report {
    std::string state;
    std::string message;
    friend bool operator==(const Report&, const Report&) = default;
  };

  void CondOk(bool ok) override { Record(ok ? "Ok" : "Error", ""); }
  void Error(const std::string& message) override { Record("Error", message); }
  void Exit() override { Record("Exited", ""); }
  std::string Get() override {
    std::lock_guard lk(mu_);
    return reports_.empty() ? "" : reports_.back().state;
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { Record("Ok", ""); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string& message) override { Record("Unfinished", message); }
  void Warn(const std::string& message) override { Record("Warn", message); }

  std::vector<Report> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return reports_.size();
  }
  bool AwaitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return reports_.size() >= n; });
  }

 private:
  void Record(std::string state, std::string message) {
    {
      std::lock_guard lk(mu_);
      reports_.push_back({std::move(state), std::move(message)});
    }
    cv_.notify_all();
  }

  const std::string name_ = "sender";
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

struct Archived {
  std::string caller;
  bool awaited = false;  // through archiveNow, on the sender's own task
  payload::Payload series;
};

// The API stand-in on loopback, with the client pointed at it.
class Api {
 public:
  explicit Api(standin::Options options = {}) {
    options.quiet = true;
    options.store_dir = dir_.File("store");
    standin_ = std::make_unique<standin::StandIn>(std::move(options));
    auto port = standin_->Start();
    EXPECT_TRUE(port.ok()) << port.error().message();
  }
  // Points the package's requests at this stand-in.
  void Use() { api::SetBaseURL(standin_->BaseUrl()); }
  int Posts() const { return standin_->Count("series"); }
  // Every host record the stand-in stored, in arrival order.
  payload::Payload Received() const {
    payload::Payload out;
    std::ifstream in(dir_.File("store") + "/" + standin::kSeriesFile);
    for (std::string line; std::getline(in, line);) {
      auto parsed = payload::ParsePayloadJson("[" + line + "]");
      EXPECT_TRUE(parsed.ok()) << line;
      if (parsed.ok())
        for (auto& hm : parsed.value()) out.push_back(std::move(hm));
    }
    return out;
  }

 private:
  test_support::TempDir dir_;
  std::unique_ptr<standin::StandIn> standin_;
};

// A post to a stalled stand-in times out after kShortTimeout; a healthy one answers well
// within it, also on a loaded machine under a sanitizer. The stall ends when the stand-in
// stops, so it costs nothing.
constexpr auto kShortTimeout = 1500ms;
constexpr auto kStall = 60s;

standin::Options Failing(int status) {
  standin::Options o;
  o.fail.push_back({std::string(api::kSeriesPath), status, 0ms});
  return o;
}

// A stand-in that holds every post past kShortTimeout.
standin::Options Stalling() {
  standin::Options o;
  o.delay.push_back({std::string(api::kSeriesPath), 0, kStall});
  return o;
}

struct HarnessOptions {
  size_t dispatchCapacity = 0;  // hand-over: a send returns once the sender took the unit
  size_t retriesCapacity = 16;
  std::chrono::milliseconds timeout = 10s;
  deliver::Packer pack = [](const payload::Payload& p) {
    return payload::GetSeriesCompressed(p, -1);
  };
  Archiver archiveNow = {};  // replaces the recording one when set
  SuccessMark* lastSuccess = nullptr;
};

// One sender on its own thread, posting through a real client, fed through its real
// queues. The uptime counter is the test's to set.
class SenderHarness {
 public:
  explicit SenderHarness(HarnessOptions options = {})
      : dispatch(options.dispatchCapacity),
        retries(options.retriesCapacity),
        client_("demo-token"),
        clock_(kStart) {
    client_.SetTimeout(options.timeout);
    // Without keep-alive the stand-in stops at once at the end of a test instead of
    // waiting for the idle connection.
    client_.Headers["Connection"] = "close";
    Archiver archiveNow = options.archiveNow;
    if (!archiveNow) archiveNow = Recorder(true);
    SenderContext ctx{dispatch,
                      retries,
                      events,
                      health,
                      seriesCounts,
                      [this, pack = options.pack](const payload::Payload& p) {
                        packs_++;
                        return pack(p);
                      },
                      payload::UncompressSeries,
                      [this](std::string compressed) {
                        return client_.Metrics.AddSeriesCompressed(std::move(compressed));
                      },
                      Recorder(false),
                      archiveNow,
                      clock_,
                      [this] { return uptime_.load(); },
                      options.lastSuccess,
                      &stats};
    task_ = std::thread([ctx] {
      Sender s(SenderSettings{kOwn}, ctx);
      s.Run();
    });
  }
  ~SenderHarness() { Finish(); }

  void SetUptime(uint32_t seconds) { uptime_ = seconds; }

  // Hands one unit over and returns once the sender has reported its outcome; the sender
  // reads the uptime counter before it reports, so the counter may change afterwards.
  void Deliver(deliver::PendingUnit unit) {
    const size_t before = health.Count();
    ASSERT_TRUE(dispatch.Send(std::move(unit)));
    ASSERT_TRUE(health.AwaitCount(before + 1));
  }

  // Closes `dispatch` and waits until the sender returns.
  void Finish() {
    if (!task_.joinable()) return;
    dispatch.Close();
    task_.join();
  }

  std::vector<deliver::PendingUnit> Retried() {
    std::vector<deliver::PendingUnit> out;
    deliver::PendingUnit u;
    while (retries.TryRecv(u) == core::ChanStatus::kOk) out.push_back(std::move(u));
    return out;
  }
  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    api::Event e;
    while (events.TryRecv(e) == core::ChanStatus::kOk) out.push_back(std::move(e));
    return out;
  }
  std::vector<Archived> ArchivedUnits() {
    std::lock_guard lk(mu_);
    return archived_;
  }
  int Packs() const { return packs_.load(); }

  UnitChan dispatch;
  UnitChan retries;
  EventChan events{10};
  RecordingState health;
  deliver::SeriesCounts seriesCounts;
  status::AgentStats stats;

 private:
  Archiver Recorder(bool awaited) {
    return [this, awaited](payload::Payload series, std::string_view caller) {
      std::lock_guard lk(mu_);
      archived_.push_back({std::string(caller), awaited, std::move(series)});
    };
  }

  api::Client client_;
  test_support::ManualClock clock_;
  std::atomic<uint32_t> uptime_{1};
  std::atomic<int> packs_{0};
  std::mutex mu_;
  std::vector<Archived> archived_;
  std::thread task_;
};

using Report = RecordingState::Report;

TEST(SenderTest, PacksPostsAndReportsSuccess) {
  test_support::LogCapture log;
  Api api;
  api.Use();
  SenderHarness s;
  s.Deliver(RawUnit("req.count"));
  s.Finish();

  EXPECT_EQ(api.Received(), Series(kOwn, "req.count"));
  EXPECT_THAT(s.health.Reports(), ElementsAre(Report{"Ok", ""}));
  EXPECT_THAT(
      log.Lines("sender:"),
      ElementsAre(AllOf(HasSubstr("[INFO] "),
                        EndsWith("] sender: sent a set of observations " + CommentOf("req.count") +
                                 " to the API with no error [request time: 0s]"))));
  // The unit's series were counted for its host before packing.
  const deliver::SeriesCountTable counts = s.seriesCounts.Take();
  ASSERT_EQ(counts.count(kOwn), 1u);
  EXPECT_EQ(counts.at(kOwn), 1u);
  EXPECT_THAT(s.Retried(), IsEmpty());
  EXPECT_THAT(s.ArchivedUnits(), IsEmpty());
  EXPECT_THAT(s.Events(), IsEmpty());
  const status::LastSend last = s.stats.GetLastSend();
  EXPECT_TRUE(last.any && last.ok);
  EXPECT_EQ(last.unixTime, 1700000123);
  EXPECT_EQ(s.stats.Retries(), 0u);
}

TEST(SenderTest, PostsAPackedUnitAsItIs) {
  Api api;
  api.Use();
  deliver::PendingUnit unit = RawUnit("db.queries");
  ASSERT_TRUE(
      unit.Pack([](const payload::Payload& p) { return payload::GetSeriesCompressed(p, -1); })
          .ok());
  SenderHarness s;
  s.Deliver(std::move(unit));
  s.Finish();

  EXPECT_EQ(api.Received(), Series(kOwn, "db.queries"));
  EXPECT_EQ(s.Packs(), 0);
  EXPECT_TRUE(s.seriesCounts.Take().empty());  // counted when it was packed, not again
}

TEST(SenderTest, RunsUntilDispatchIsClosedAndDrained) {
  Api api;
  api.Use();
  SenderHarness s({.dispatchCapacity = 2});
  ASSERT_TRUE(s.dispatch.Send(RawUnit("a")));
  ASSERT_TRUE(s.dispatch.Send(RawUnit("b")));
  s.Finish();  // closes first: both units are still delivered

  payload::Payload want = Series(kOwn, "a");
  want.push_back(Series(kOwn, "b")[0]);
  EXPECT_EQ(api.Received(), want);
}

TEST(SenderTest, UnitThatCannotBePackedIsDropped) {
  test_support::LogCapture log;
  Api api;
  api.Use();
  SenderHarness s({.pack = [](const payload::Payload&) -> core::Result<std::string> {
    return core::Error("compressor broke");
  }});
  s.Deliver(RawUnit("req.count"));
  s.Finish();

  EXPECT_EQ(api.Posts(), 0);
  EXPECT_THAT(s.health.Reports(), ElementsAre(Report{"Error", ""}));
  const auto lines = log.Lines("sender:");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], WarnLineMatching("sender: cannot pack a set of observations \\(.* PACK "
                                         "ERROR: compressor broke\\)$"));
  EXPECT_THAT(s.Retried(), IsEmpty());
  EXPECT_THAT(s.ArchivedUnits(), IsEmpty());
}

// A failing post, after an earlier success or none. While the API has been down for at
// most ten minutes (counted from the start until the first success) the unit goes back to
// the dispatcher; past that window it is archived at once, on the sender's own task.
struct WindowCase {
  const char* name;
  std::optional<uint32_t> successAt;  // uptime of an earlier successful post
  uint32_t failAt;                    // uptime of the failing post
  int status;                         // 0: the API stalls past the sender's time-out
  std::optional<uint32_t> downFor;    // archived, saying down this long; none: retried
};

class SenderWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SenderWindowTest, FailureIsRetriedInsideTheWindowAndArchivedPastIt) {
  const WindowCase& c = GetParam();
  test_support::LogCapture log;
  Api good;
  Api bad(c.status != 0 ? Failing(c.status) : Stalling());
  SenderHarness s({.timeout = c.status != 0 ? HarnessOptions{}.timeout : kShortTimeout});
  if (c.successAt) {
    good.Use();
    s.SetUptime(*c.successAt);
    s.Deliver(RawUnit("first"));
  }
  bad.Use();
  s.SetUptime(c.failAt);
  s.Deliver(RawUnit("req.count"));
  s.Finish();

  EXPECT_EQ(s.health.Reports().back(), (Report{"Error", ""}));
  EXPECT_THAT(s.Events(), IsEmpty());
  if (!c.downFor) {
    std::vector<deliver::PendingUnit> retried = s.Retried();
    ASSERT_THAT(retried, SizeIs(1));
    EXPECT_TRUE(retried[0].IsPacked());  // not packed again on the next attempt
    EXPECT_EQ(retried[0].GetRaw(payload::UncompressSeries), Series(kOwn, "req.count"));
    EXPECT_THAT(s.ArchivedUnits(), IsEmpty());
    // What the status socket shows: one unit back for a retry, and the failure's text.
    EXPECT_EQ(s.stats.Retries(), 1u);
    const status::LastSend last = s.stats.GetLastSend();
    EXPECT_TRUE(last.any);
    EXPECT_FALSE(last.ok);
    EXPECT_THAT(last.error, HasSubstr("HTTP Status Code: " + std::to_string(c.status)));
    EXPECT_EQ(last.uptime, c.failAt);
    EXPECT_THAT(
        log.Lines("will retry"),
        ElementsAre(WarnLineMatching("sender: HTTP Status Code: " + std::to_string(c.status) +
                                     " [A-Za-z ]+ \\[sending [0-9]+ bytes\\] \\(will retry, " +
                                     "\\(host 42 has [^)]*\\)\\) \\[request time: 0s\\]$")));
    return;
  }
  EXPECT_THAT(s.Retried(), IsEmpty());
  const std::vector<Archived> archived = s.ArchivedUnits();
  ASSERT_THAT(archived, SizeIs(1));
  EXPECT_EQ(archived[0].caller, "sender(tout)");
  EXPECT_TRUE(archived[0].awaited);
  EXPECT_EQ(archived[0].series, Series(kOwn, "req.count"));
  EXPECT_THAT(log.Lines("sender: API down"),
              ElementsAre(WarnLine("sender: API down for " + std::to_string(*c.downFor) +
                                   " seconds, using S3 for " + CommentOf("req.count"))));
  EXPECT_THAT(log.Lines("will retry"), IsEmpty());
}

// The retry cases' status must be set: a time-out inside the window has a test of its own
// below, for the event it raises.
INSTANTIATE_TEST_SUITE_P(
    Window, SenderWindowTest,
    ::testing::Values(
        WindowCase{"RetriedAtStart", std::nullopt, 1, 500, std::nullopt},
        WindowCase{"RetriedBeforeAnySuccessAt600", std::nullopt, 600, 503, std::nullopt},
        WindowCase{"RetriedUnauthorized", std::nullopt, 30, 401, std::nullopt},
        WindowCase{"Retried600AfterTheLastSuccess", 100, 700, 500, std::nullopt},
        WindowCase{"RetriedLongAfterStartButSoonAfterSuccess", 5000, 5300, 502, std::nullopt},
        WindowCase{"ArchivedNoSuccessSinceStart", std::nullopt, 601, 500, 601},
        WindowCase{"Archived601AfterTheLastSuccess", 100, 701, 500, 601},
        WindowCase{"ArchivedHoursAfterTheLastSuccess", 50, 7250, 500, 7200},
        WindowCase{"ArchivedTimeoutNoEvent", 100, 701, 0, 601}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SenderTest, ArchivingPastTheWindowHoldsBackTheNextUnit) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  Api bad(Failing(500));
  bad.Use();
  int calls = 0;
  SenderHarness s({.archiveNow = [&](payload::Payload, std::string_view) {
    std::unique_lock lk(mu);
    calls++;
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  }});
  s.SetUptime(1000);
  ASSERT_TRUE(s.dispatch.Send(RawUnit("a")));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  // While the upload runs, the sender takes nothing from `dispatch`.
  deliver::PendingUnit next = RawUnit("b");
  EXPECT_EQ(s.dispatch.TrySend(next), core::ChanStatus::kWouldBlock);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(s.dispatch.Send(std::move(next)));
  s.Finish();
  EXPECT_EQ(calls, 2);  // the second unit was taken, posted and archived after the first
}

// A rerun of the task (after a failure) keeps counting from the last success when it is
// given the process's mark, and from the start of the process when it keeps its own.
struct RerunCase {
  const char* name;
  bool sharedMark;
  bool retried;
};

class SenderRerunTest : public ::testing::TestWithParam<RerunCase> {};

TEST_P(SenderRerunTest, LastSuccessAcrossReruns) {
  const RerunCase& c = GetParam();
  Api good;
  Api bad(Failing(500));
  SuccessMark mark{0};
  SuccessMark* shared = c.sharedMark ? &mark : nullptr;
  {
    good.Use();
    SenderHarness first({.lastSuccess = shared});
    first.SetUptime(1000);
    first.Deliver(RawUnit("first"));
  }
  bad.Use();
  SenderHarness second({.lastSuccess = shared});
  second.SetUptime(1500);
  second.Deliver(RawUnit("req.count"));
  second.Finish();
  EXPECT_THAT(second.Retried(), SizeIs(c.retried ? 1 : 0));
  EXPECT_THAT(second.ArchivedUnits(), SizeIs(c.retried ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Mark, SenderRerunTest,
                         ::testing::Values(RerunCase{"Shared", true, true},
                                           RerunCase{"OwnPerRun", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit the API refuses as too large never comes back; the limit halves while above 7500.
struct TooLargeCase {
  const char* name;
  int64_t limitBefore;
  int64_t limitAfter;
  uint32_t uptime;
};

class SenderTooLargeTest : public ::testing::TestWithParam<TooLargeCase> {};

TEST_P(SenderTooLargeTest, RefusedSizeIsArchivedAndTheLimitHalved) {
  const TooLargeCase& c = GetParam();
  test_support::LogCapture log;
  PayloadLimit limit(c.limitBefore);
  standin::Options refuseLarge;
  refuseLarge.max_body = 16;  // smaller than any packed unit
  Api api(refuseLarge);
  api.Use();
  SenderHarness s;
  s.SetUptime(c.uptime);
  s.Deliver(RawUnit("req.count"));
  s.Finish();

  EXPECT_EQ(series::GetMaxMetricsPerPayload(), c.limitAfter);
  EXPECT_THAT(s.Retried(), IsEmpty());
  const std::vector<Archived> archived = s.ArchivedUnits();
  ASSERT_THAT(archived, SizeIs(1));
  EXPECT_EQ(archived[0].caller, "sender");
  EXPECT_FALSE(archived[0].awaited);  // in a task of its own
  EXPECT_EQ(archived[0].series, Series(kOwn, "req.count"));
  EXPECT_THAT(s.health.Reports(), ElementsAre(Report{"Error", ""}));

  const std::string halving =
      c.limitAfter == c.limitBefore
          ? ""
          : "halving maxMetricsPerPayload to " + std::to_string(c.limitAfter) + ", ";
  const auto lines = log.Lines("won't retry");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0],
              WarnLineMatching("sender: HTTP Status Code: 413 Payload Too Large \\[sending "
                               "[0-9]+ bytes\\] \\(won't retry, " +
                               halving + "\\(host 42 has [^)]*\\)\\) \\[request time: 0s\\]$"));
  EXPECT_THAT(log.Lines("API down"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Limit, SenderTooLargeTest,
                         ::testing::Values(TooLargeCase{"Initial", 120000, 60000, 1},
                                           TooLargeCase{"LastHalving", 15000, 7500, 1},
                                           TooLargeCase{"JustAboveTheFloor", 7501, 3750, 1},
                                           TooLargeCase{"AtTheFloor", 7500, 7500, 1},
                                           TooLargeCase{"BelowTheFloor", 100, 100, 1},
                                           TooLargeCase{"PastTheWindowStillArchivedAsRefused",
                                                        30000, 15000, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SenderTest, LimitHalvesDownTo7500AndStays) {
  PayloadLimit limit(series::kInitialMaxMetricsPerPayload);
  standin::Options refuseLarge;
  refuseLarge.max_body = 16;
  Api api(refuseLarge);
  api.Use();
  SenderHarness s;
  test_support::LogCapture log;
  for (int i = 0; i < 6; i++) s.Deliver(RawUnit("m"));
  s.Finish();
  // The limit each refusal left, as its line states it ("-": left as it was).
  std::vector<std::string> halvings;
  const std::string marker = "halving maxMetricsPerPayload to ";
  for (const std::string& line : log.Lines("won't retry")) {
    const size_t at = line.find(marker);
    halvings.push_back(
        at == std::string::npos
            ? "-"
            : line.substr(at + marker.size(), line.find(',', at) - at - marker.size()));
  }
  EXPECT_THAT(halvings, ElementsAre("60000", "30000", "15000", "7500", "-", "-"));
  EXPECT_EQ(series::GetMaxMetricsPerPayload(), 7500);
  EXPECT_THAT(s.ArchivedUnits(), SizeIs(6));
}

// A time-out early in an outage raises the connectivity event, whose identifier is also
// the check-in message.
TEST(SenderTest, TimeoutInsideTheWindowRaisesTheConnectivityEvent) {
  test_support::LogCapture log;
  Api api(Stalling());
  api.Use();
  SenderHarness s({.timeout = kShortTimeout});
  s.SetUptime(600);
  s.Deliver(RawUnit("req.count"));
  s.Finish();

  const std::vector<api::Event> events = s.Events();
  ASSERT_THAT(events, SizeIs(1));
  const api::Event& e = events[0];
  EXPECT_THAT(e.UUID, MatchesRegex("[0-9a-f]{32}"));
  api::Event want;
  want.Start = 1700000123;  // the test clock's time
  want.UUID = e.UUID;
  want.Host = kOwn;
  want.Type = "Intermittent Connectivity to Datacenter!";
  want.Level = "warn";
  want.Message = "Experiencing connection timeouts against API - missing data may result.";
  EXPECT_EQ(e, want);  // every other field zero or empty

  EXPECT_THAT(s.health.Reports(), ElementsAre(Report{"Error", e.UUID}));
  EXPECT_THAT(s.Retried(), SizeIs(1));
  EXPECT_THAT(log.Lines("will retry"),
              ElementsAre(WarnLineMatching("sender: .*i/o timeout.* \\(will retry, "
                                           "\\(host 42 has [^)]*\\)\\) \\[request time: 0s\\]$")));
}

TEST(SenderTest, EachTimeoutRaisesAnEventWithItsOwnIdentifier) {
  Api api(Stalling());
  api.Use();
  SenderHarness s({.timeout = kShortTimeout});
  s.Deliver(RawUnit("a"));
  s.Deliver(RawUnit("b"));
  s.Finish();
  const std::vector<api::Event> events = s.Events();
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_NE(events[0].UUID, events[1].UUID);
}

// The real archive step: what it logs when it cannot take the series.
struct ArchiveCase {
  const char* name;
  archive::DumpSettings settings;
  payload::Payload series;
  const char* error;
};

class SenderArchiveTest : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(SenderArchiveTest, SeriesThatCannotBeArchivedAreLostWithALine) {
  const ArchiveCase& c = GetParam();
  test_support::LogCapture log;
  Api bad(Failing(500));
  bad.Use();
  SenderHarness s(
      {.archiveNow = [settings = c.settings](payload::Payload series, std::string_view caller) {
        archive::TimedDumpToS3(settings, series, caller);
      }});
  s.SetUptime(601);
  s.Deliver(deliver::NewPendingUnit(payload::Payload(c.series)));
  s.Finish();

  EXPECT_THAT(s.Retried(), IsEmpty());
  EXPECT_THAT(log.Lines("sender(tout): "),
              ElementsAre(HasSubstr(std::string("sender(tout): discarding oldest sample: upload "
                                                "error: ") +
                                    c.error + " [request time: ")));
}

archive::DumpSettings Configured() {
  archive::DumpSettings d;
  d.bucket = "archive";
  d.access_key = "key";
  d.secret_key = "secret";
  d.host_id = kOwn;
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Archive, SenderArchiveTest,
    ::testing::Values(ArchiveCase{"NoBucket", archive::DumpSettings{}, Series(kOwn, "req.count"),
                                  "dumpster not configured"},
                      ArchiveCase{"OnlyEmptySeriesLists", Configured(),
                                  payload::Payload{payload::HostMetrics{kOwn, {}},
                                                   payload::HostMetrics{7, {}}},
                                  "empty metrics array"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SenderTest, UnitForAClosedRetryQueueIsArchivedNotLost) {
  Api bad(Failing(500));
  bad.Use();
  SenderHarness s;
  s.retries.Close();
  s.Deliver(RawUnit("req.count"));
  s.Finish();
  const std::vector<Archived> archived = s.ArchivedUnits();
  ASSERT_THAT(archived, SizeIs(1));
  EXPECT_EQ(archived[0].caller, "sender");
  EXPECT_EQ(archived[0].series, Series(kOwn, "req.count"));
}

TEST(SenderTest, RetryWaitsForRoomInTheQueue) {
  Api bad(Failing(500));
  bad.Use();
  SenderHarness s({.dispatchCapacity = 2, .retriesCapacity = 1});
  ASSERT_TRUE(s.dispatch.Send(RawUnit("a")));
  ASSERT_TRUE(s.dispatch.Send(RawUnit("b")));
  // The first fills `retries`; the second waits for room until the test takes one.
  std::optional<deliver::PendingUnit> first = s.retries.Recv();
  std::optional<deliver::PendingUnit> second = s.retries.Recv();
  s.Finish();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->GetRaw(payload::UncompressSeries), Series(kOwn, "a"));
  EXPECT_EQ(second->GetRaw(payload::UncompressSeries), Series(kOwn, "b"));
  EXPECT_THAT(s.ArchivedUnits(), IsEmpty());
}

}  // namespace
}  // namespace plx::deliver
