#include "eventreporter/eventreporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/client.h"
#include "core/error.h"
#include "http/testing/loopback_server.h"
#include "http/transport.h"

namespace plx::eventreporter {
namespace {

using plx::testing::LoopbackServer;
using plx::testing::RequestLog;
using ::testing::Each;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr ticker::Tick kT0{std::chrono::seconds(1700000000)};

api::Event Ev(const std::string& type, const std::string& message) {
  api::Event e;
  e.Type = type;
  e.Message = message;
  e.UUID = "u-" + message;
  return e;
}

// A loopback events endpoint whose answer status the test sets; it logs every POST.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Post("/api/v2/events",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          log_.Add(req);
                          res.status = status_.load();
                          if (res.status == 200) delivered_++;
                        });
    ASSERT_GT(server_.Start(), 0);
    api::SetBaseURL(server_.Url() + "/api");
    client_ = api::NewClient("token");
  }
  void TearDown() override {
    if (reporter_.joinable()) {
      ticks_->Close();
      reporter_.join();
    }
    http::SetTransport(http::TransportSettings{});
    server_.Stop();
  }

  // Both queues are hand-overs: a send returns once the task has taken the value, and the
  // task takes nothing new before it has finished with the previous one.
  void Run(std::chrono::nanoseconds period) {
    reporter_ = std::thread([this, period] {
      ReportEvents(client_->Events, *events_, *ticks_, period, done_, policy_);
    });
  }
  // A tick at `t`, then a second one at the same time that returns only once the first has
  // been dealt with (a repeated tick finds nothing due).
  void TickAt(ticker::Tick t) {
    ASSERT_TRUE(ticks_->Send(t));
    ASSERT_TRUE(ticks_->Send(t));
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& s : log_.All()) out.push_back(nlohmann::json::parse(s.body)["message"]);
    return out;
  }
  // Waits (up to 5 s) until the server has seen `n` posts.
  bool AwaitPosts(size_t n) {
    for (int i = 0; i < 5000 && log_.Size() < n; ++i) std::this_thread::sleep_for(1ms);
    return log_.Size() >= n;
  }

  // Waits (up to 5 s) until the server has accepted `n` posts.
  bool AwaitDelivered(int n) {
    for (int i = 0; i < 5000 && delivered_.load() < n; ++i) std::this_thread::sleep_for(1ms);
    return delivered_.load() >= n;
  }

  LoopbackServer server_;
  RequestLog log_;
  std::atomic<int> status_{200};
  std::atomic<int> delivered_{0};
  std::shared_ptr<api::Client> client_;
  Policy policy_;
  std::shared_ptr<EventChan> events_ = core::MakeChan<api::Event>(0);
  std::shared_ptr<ticker::TickChan> ticks_ = core::MakeChan<ticker::Tick>(0);
  std::shared_ptr<DoneChan> done_ = core::MakeChan<core::Unit>(0);
  std::thread reporter_;
};

TEST_F(ReporterTest, ThrottledTypeSendsTheLatestAtMostOncePerPeriod) {
  policy_.RegisterThrottle("flaky");
  Run(3600s);
  for (const char* m : {"1", "2", "3"}) ASSERT_TRUE(events_->Send(Ev("flaky", m)));
  EXPECT_EQ(log_.Size(), 0u);  // nothing before the tick
  TickAt(kT0);
  EXPECT_THAT(Messages(), ElementsAre("3"));

  ASSERT_TRUE(events_->Send(Ev("flaky", "ten minutes later")));
  TickAt(kT0 + 600s);
  ASSERT_TRUE(events_->Send(Ev("flaky", "an hour later")));
  TickAt(kT0 + 3600s);  // not more than the period yet
  ASSERT_TRUE(events_->Send(Ev("flaky", "an hour and a second later")));
  TickAt(kT0 + 3601s);
  EXPECT_THAT(Messages(), ElementsAre("3", "an hour and a second later"));

  // Closing the tick queue sends what still waits, whatever the period.
  ASSERT_TRUE(events_->Send(Ev("flaky", "at the end")));
  ticks_->Close();
  reporter_.join();
  EXPECT_THAT(Messages(), ElementsAre("3", "an hour and a second later", "at the end"));
  EXPECT_EQ(done_->Recv(), std::nullopt);  // closed
}

TEST_F(ReporterTest, PlainEventIsSentAtOnceAndOnlyOnce) {
  Run(3600s);
  status_ = 500;
  ASSERT_TRUE(events_->Send(Ev("plain", "p")));
  for (int i = 0; i < 3; ++i) TickAt(kT0 + std::chrono::seconds(i));
  EXPECT_THAT(Messages(), ElementsAre("p"));
  // A closed event queue leaves the task serving ticks.
  events_->Close();
  TickAt(kT0 + 10s);
  EXPECT_EQ(log_.Size(), 1u);
}

TEST_F(ReporterTest, DurableEventIsRetriedUntilDeliveredAndReplacedByANewerOne) {
  policy_.RegisterDurable("must arrive");
  policy_.SetDurableEventRetryInterval(30ms);
  status_ = 503;
  Run(3600s);
  ASSERT_TRUE(events_->Send(Ev("must arrive", "old")));
  ASSERT_TRUE(AwaitPosts(3));  // the first try and two retries
  ASSERT_TRUE(events_->Send(Ev("must arrive", "new")));
  size_t after_new = log_.Size();
  ASSERT_TRUE(AwaitPosts(after_new + 2));
  size_t before_ok = log_.Size();
  status_ = 200;
  ASSERT_TRUE(AwaitDelivered(1));
  std::this_thread::sleep_for(150ms);  // five more retry intervals: nothing left to retry
  auto msgs = Messages();
  size_t first_new = std::find(msgs.begin(), msgs.end(), "new") - msgs.begin();
  ASSERT_LT(first_new, msgs.size());
  // Once the newer event failed, only it was retried; it was delivered exactly once.
  EXPECT_THAT(std::vector<std::string>(msgs.begin() + first_new, msgs.end()), Each("new"));
  EXPECT_LE(msgs.size(), before_ok + 2);  // at most one post raced the switch to 200
  EXPECT_EQ(std::count(msgs.begin(), msgs.begin() + first_new, "new"), 0);
}

TEST_F(ReporterTest, ThrottledDurableTypeGoesThroughTheDurableSender) {
  const std::string kType = "Intermittent Connectivity to Datacenter!";
  policy_.RegisterThrottle(kType);
  policy_.SetDurableEventRetryInterval(30ms);
  policy_.RegisterDurable(kType);
  status_ = 503;
  Run(3600s);
  ASSERT_TRUE(events_->Send(Ev(kType, "timeouts")));
  TickAt(kT0);
  ASSERT_TRUE(AwaitPosts(2));  // sent at the tick, then retried
  status_ = 200;
  ASSERT_TRUE(AwaitDelivered(1));
  ticks_->Close();
  reporter_.join();
  EXPECT_THAT(Messages(), Each("timeouts"));
}

TEST_F(ReporterTest, DurableTypeRegisteredAfterTheStartIsAProgrammingError) {
  std::string error;
  std::thread t([&] {
    try {
      ReportEvents(client_->Events, *events_, *ticks_, 3600s, done_, policy_);
    } catch (const core::ProgrammingError& e) {
      error = e.what();
    }
  });
  ASSERT_TRUE(events_->Send(Ev("plain", "first")));  // the task is running
  policy_.RegisterDurable("late");
  ASSERT_TRUE(events_->Send(Ev("late", "x")));
  t.join();
  EXPECT_EQ(error, "Event registered after ReportEvents");
}

TEST(PolicyTest, DefaultPolicyIsFilledByThePackageFunctions) {
  RegisterThrottle("t-only");
  RegisterDurable("d-only");
  SetDurableEventRetryInterval(30s);
  EXPECT_TRUE(DefaultPolicy().Throttled("t-only"));
  EXPECT_FALSE(DefaultPolicy().Durable("t-only"));
  EXPECT_TRUE(DefaultPolicy().Durable("d-only"));
  EXPECT_EQ(DefaultPolicy().DurableRetryInterval(), 30s);
  EXPECT_EQ(Policy().DurableRetryInterval(), 60s);
}

}  // namespace
}  // namespace plx::eventreporter
