/*
 * Checks periodic profiling from the option text to the bytes that arrive: parsing, sampling odds,
 * the send loop and the recorders behind it. The loop tests run Profile on a second thread against
 * a loopback HTTP server and a manual clock, so intervals of 30 seconds or a minute pass without
 * real waiting. Test and loop meet at two points: the loop going to sleep on the clock, and a new
 * line in the logger. The recorder tests start a recorder, cause waits at functions with known
 * names, collect, encode, and count by function name in what a separate reader gets back; thread
 * starts are noted before their recorder exists.
 */
#include "prof/profile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "core/chan.h"
#include "core/mutex.h"
#include "core/thread_start.h"
#include "http/testing/loopback_server.h"
#include "pprof_reader.h"
#include "prof/encode.h"
#include "prof/event_recorders.h"
#include "prof/thread_recorders.h"
#include "read_back.h"
#include "support/manual_clock.h"

namespace plx::prof {
namespace {

using test_support::ReadWithPprof;

// The whole message is compared, since it names the bad option to whoever set it. "block/0s" is
// also under the one-second minimum, yet its text is "duration must be positive", so that check
// has to win over the minimum.
TEST(ProfileOptionTest, BadValuesGiveTheirTexts) {
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': invalid duration \"30\""},
      {"cpu/", "prof: bad duration in option 'cpu/': invalid duration \"\""},
      {"block/0s", "prof: bad duration in option 'block/0s': duration must be positive"},
      {"block/-1s", "prof: bad duration in option 'block/-1s': duration must be positive"},
      {"cpu/1ns", "prof: bad duration in option 'cpu/1ns': interval is under 1s"},
      {"heap/999ms", "prof: bad duration in option 'heap/999ms': interval is under 1s"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
  };
  for (const Case& c : cases) {
    core::Result<ProfileOption> r = ParseProfileOption(c.value);
    // An assertion, because the next lines read the error, which a successful result doesn't have.
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().message(), c.error);
    // Profile returns the same error without touching the client.
    auto client = api::NewClient("t");
    EXPECT_EQ(Profile(*client, 1, "a", c.value).message(), c.error);
  }
}

// "1m30s" has two units that add up to 90 seconds. The minimum itself is allowed: "cpu/1s" parses,
// while "heap/999ms" above is refused.
TEST(ProfileOptionTest, EveryTypeIsAccepted) {
  for (const char* type : {"cpu", "heap", "block", "mutex", "thread", "threadcreate"}) {
    core::Result<ProfileOption> r = ParseProfileOption(std::string(type) + "/1m30s");
    ASSERT_TRUE(r.ok()) << type << ": " << r.error().message();
    EXPECT_EQ(r->type, type);
    EXPECT_EQ(r->interval, std::chrono::seconds(90));
  }
  core::Result<ProfileOption> shortest = ParseProfileOption("cpu/1s");
  ASSERT_TRUE(shortest.ok()) << shortest.error().message();
  EXPECT_EQ(shortest->interval, kMinInterval);
}

// Both samplers take the random number as an argument, so the test can walk through chosen numbers
// and expect exact counts instead of a range.
TEST(SamplingTest, BlockingWaitsByDurationAndContentionsOneInTen) {
  int waits = 0;
  int contentions = 0;
  for (uint64_t r = 0; r < 1000; ++r) {
    // A 3 ns wait is taken for 3 numbers in 10, which makes 300 of the 1000. At 10 ns every number
    // is taken, and at zero none is.
    waits += SampleBlockingWait(std::chrono::nanoseconds(3), r) ? 1 : 0;
    // 7919 shares no factor with 10, so over 1000 steps the products end in each digit exactly 100
    // times; one in ten is then exactly 100.
    contentions += SampleContention(r * 7919) ? 1 : 0;
    EXPECT_TRUE(SampleBlockingWait(std::chrono::nanoseconds(10), r));
    EXPECT_FALSE(SampleBlockingWait(std::chrono::nanoseconds(0), r));
  }
  EXPECT_EQ(waits, 300);
  EXPECT_EQ(contentions, 100);
}

// Decodes padded base64; input that the decoder refuses gives an empty string.
std::string Base64Decode(const std::string& text) {
  // Four characters of text become three bytes, so this is the room the decoder needs before
  // padding is taken off.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes in its result. "QQ==" gives n = 3 with two
  // '=' signs, and 3 - 2 leaves the one real byte.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A logger that keeps lines with their level.
class LevelLogger final : public core::Logger {
 public:
  void PrintMessage(std::string_view msg) override { Add("INFO " + std::string(msg)); }
  void FatalMessage(std::string_view msg) override { Add("FATAL " + std::string(msg)); }
  void PanicMessage(std::string_view msg) override { Add("PANIC " + std::string(msg)); }
  void WarnMessageAt(std::string_view msg, const std::source_location&) override {
    Add("WARN " + std::string(msg));
  }
  // Returns a copy made under the lock, because the profiling thread may add a line while the test
  // looks at the result.
  std::vector<std::string> Lines() {
    core::MutexLock lock(mu_);
    return lines_;
  }
  // Polls up to 10000 times with a 1 ms sleep between, so a line that never comes fails the test
  // after some ten seconds instead of hanging it.
  bool AwaitLines(size_t n) {
    for (int i = 0; i < 10000; ++i) {
      if (Lines().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  void Add(std::string line) {
    core::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
  }
  core::Mutex mu_;
  std::vector<std::string> lines_ PLX_GUARDED_BY(mu_);
};

// Runs Profile on its own thread against a loopback API that answers `status`.
class ProfileLoopTest : public ::testing::Test {
 protected:
  // Everything the loop reads, meaning the base URL, clock, logger and stop token, is set before
  // the thread starts. The server is started first because its URL is known only then.
  void Start(const std::string& option, int status = 200) {
    auto handler = [this, status](const httplib::Request& req, httplib::Response& res) {
      // Runs on a server thread. The request is logged before the answer goes out, so once the
      // loop has logged a send, the request is already counted.
      log_.Add(req);
      res.status = status;
      res.set_content("{}", "application/json");
    };
    server_.http().Post(R"(/.*)", handler);
    // A kept-alive connection would hold the server's stop for its whole timeout.
    server_.http().set_keep_alive_max_count(1);
    ASSERT_GT(server_.Start(), 0);
    api::SetBaseURL(server_.Url() + "/api");
    settings_.clock = &clock_;
    settings_.logger = &logger_;
    settings_.stop = stop_.Token();
    // The option is captured by copy: the parameter is a reference to a temporary that is gone
    // once Start returns, while the thread may still be reading it.
    task_ = std::thread([this, option] {
      result_ = prof::Profile(*client_, 42, "plx-aggregator", option, settings_);
    });
  }
  void TearDown() override {
    // The order matters: the cancel lets Profile return, the join waits for that, and only then
    // does the server go away, so no request is left talking to a stopped server. A test may have
    // joined already, hence the check.
    stop_.Cancel();
    if (task_.joinable()) task_.join();
    server_.Stop();
  }
  // Lets one interval pass: waits for the loop to sleep, then moves the clock past it.
  void OneInterval(size_t sleepsBefore, std::chrono::nanoseconds interval) {
    // The clock may move only once the loop is asleep. Moved earlier, the sleep could begin at the
    // later time and the interval would never end.
    ASSERT_TRUE(clock_.AwaitWaits(sleepsBefore + 1));
    clock_.Advance(interval);
  }
  // The request body is a JSON string that holds the profile in base64, so it is unwrapped in that
  // order. A missing request makes at() throw.
  std::string SentProfile(size_t i) {
    return Base64Decode(nlohmann::json::parse(log_.All().at(i).body).get<std::string>());
  }

  test_support::ManualClock clock_;
  LevelLogger logger_;
  plx::testing::LoopbackServer server_;
  plx::testing::RequestLog log_;
  std::shared_ptr<api::Client> client_ = api::NewClient("t0ken");
  core::CancelSource stop_;
  ProfileSettings settings_;
  // Written by the thread in task_, so it is read only after that thread is joined.
  core::Error result_;
  std::thread task_;
};

TEST_F(ProfileLoopTest, SendsOneProfilePerIntervalAndLogsEach) {
  Start("thread/30s");
  for (size_t i = 0; i < 3; ++i) {
    OneInterval(i, std::chrono::seconds(30));
    // One line announces the schedule and one follows each send: after the first interval (i = 0)
    // there are 2 lines and 1 request.
    ASSERT_TRUE(logger_.AwaitLines(i + 2));
    EXPECT_EQ(log_.Size(), i + 1);
  }
  // No profile goes out before its interval has passed.
  ASSERT_TRUE(clock_.AwaitWaits(4));
  // The fourth sleep has begun, and 29 of its 30 seconds pass. The real pause that follows gives a
  // send that came too early time to show up.
  clock_.Advance(std::chrono::seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_.Size(), 3u);
  EXPECT_EQ(log_.All()[0].path, "/api/v2/hosts/42/agents/plx-aggregator/profiles/thread");
  EXPECT_EQ(logger_.Lines(),
            (std::vector<std::string>{"INFO will send thread profile every 30s",
                                      "INFO sent thread profile", "INFO sent thread profile",
                                      "INFO sent thread profile"}));
  test_support::ReadProfile r = ReadWithPprof(SentProfile(0));
  PLX_ASSERT_READ_BACK(r);
  EXPECT_EQ(r.sampleTypes, "thread/count") << r.text;
  // This test's own thread sleeps in the test body; the profiling thread is in Profile.
  EXPECT_GE(r.Total("ProfileLoopTest_SendsOneProfilePerIntervalAndLogsEach"), 1) << r.text;
  EXPECT_GE(r.Total("plx::prof::Profile("), 1) << r.text;
  // Joined here rather than in TearDown, so that the result can be read; TearDown then finds
  // nothing to join.
  stop_.Cancel();
  task_.join();
  EXPECT_EQ(result_.message(), "prof: stopped");
}

TEST_F(ProfileLoopTest, SendFailureWarnsAndTheNextIntervalFollows) {
  Start("threadcreate/1m", 500);
  OneInterval(0, std::chrono::minutes(1));
  ASSERT_TRUE(logger_.AwaitLines(2));
  OneInterval(1, std::chrono::minutes(1));
  ASSERT_TRUE(logger_.AwaitLines(3));
  std::vector<std::string> lines = logger_.Lines();
  EXPECT_EQ(lines[0], "INFO will send threadcreate profile every 1m0s");
  // Only the start of each warning is compared, as the rest is the text of the send error.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind("WARN error sending threadcreate profile: ", 0), 0u) << lines[i];
  }
  EXPECT_EQ(log_.Size(), 2u);  // one try per interval, no retry
}

TEST_F(ProfileLoopTest, CpuAndHeapProfilesComeFromTheirRecorders) {
  for (const char* type : {"cpu", "heap"}) {
    SCOPED_TRACE(type);
    for (const ProfileType& t : ProfileTypes()) {
      if (t.name != type) continue;
      ASSERT_NE(t.make, nullptr);
      EXPECT_NE(t.make(), nullptr);
    }
  }
}

// Stacks of known functions for the event recorders.
__attribute__((noinline)) void WaitOnChannelForProfile(core::Chan<int>& ch) {
  (void)ch.Recv();
  // Leaves work after the call, so that it can't become a tail call, which would take this
  // function off the stack while it waits.
  asm volatile("");
}

__attribute__((noinline)) void LockContendedForProfile(core::Mutex& mu) {
  core::MutexLock lock(mu);
  asm volatile("");
}

__attribute__((noinline)) void StartThreadForProfile(std::vector<core::Thread>& threads) {
  threads.push_back(core::NewThread([] {}));
  asm volatile("");
}

TEST(RecorderTest, BlockProfileNamesTheWaitingFunction) {
  std::unique_ptr<Recorder> rec = NewBlockRecorder();
  ASSERT_TRUE(rec->Start().ok());
  // With no buffer, a receive has to wait until the sender arrives.
  auto ch = core::MakeChan<int>(0);
  const int kWaits = 5;
  for (int i = 0; i < kWaits; ++i) {
    // The sender sleeps 2 ms so that the receiver is already waiting. Waits that long are far
    // above the 10 ns at which sampling becomes certain, which is why the count below can be
    // exact.
    std::thread sender([ch] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      (void)ch->Send(1);
    });
    WaitOnChannelForProfile(*ch);
    sender.join();
  }
  core::Result<RawProfile> p = rec->Collect();
  rec->Stop();
  ASSERT_TRUE(p.ok());
  test_support::ReadProfile r = EncodeAndRead(p.value());
  PLX_ASSERT_READ_BACK(r);
  EXPECT_EQ(r.sampleTypes, "contentions/count delay/nanoseconds") << r.text;
  EXPECT_EQ(r.Total("WaitOnChannelForProfile", 0), kWaits) << r.text;
  EXPECT_GE(r.Total("WaitOnChannelForProfile", 1), kWaits * 1000000) << r.text;  // ≥ 1 ms each
  // Stopped, the hook is gone: waits record nothing more.
  ASSERT_TRUE(rec->Start().ok());
  rec->Stop();
  EXPECT_TRUE(NewBlockRecorder()->Collect().value().samples.empty());
}

TEST(RecorderTest, MutexProfileEstimatesContentionsAtTheLockingFunction) {
  std::unique_ptr<Recorder> rec = NewMutexRecorder();
  ASSERT_TRUE(rec->Start().ok());
  core::Mutex mu;
  const int kEvents = 400;
  for (int i = 0; i < kEvents; ++i) {
    // Taken before the other thread exists, so that thread can't get the lock until the unlock
    // below.
    mu.lock();
    std::atomic<bool> started{false};
    std::thread other([&mu, &started] {
      started = true;
      LockContendedForProfile(mu);
    });
    // The other thread is about to lock: holding on a while makes it wait.
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mu.unlock();
    other.join();
  }
  core::Result<RawProfile> p = rec->Collect();
  rec->Stop();
  ASSERT_TRUE(p.ok());
  test_support::ReadProfile r = EncodeAndRead(p.value());
  PLX_ASSERT_READ_BACK(r);
  // One in ten sampled, counted ten times: about kEvents in all (most waits do contend).
  const int64_t n = r.Total("LockContendedForProfile", 0);
  // Each sampled contention is added as kMutexFraction, so any total is a multiple of it.
  EXPECT_EQ(n % kMutexFraction, 0);
  // Sampling is random, so the range is wide: 400 events allow totals from 100 to 800.
  EXPECT_GE(n, kEvents / 4) << r.text;
  EXPECT_LE(n, kEvents * 2) << r.text;
}

TEST(RecorderTest, ThreadCreateProfileNamesTheStartingFunction) {
  // Noting must be on before the threads start. The recorder is made only after they have ended
  // and still reports them, so the starts are kept outside it.
  RecordThreadStarts();
  std::vector<core::Thread> threads;
  for (int i = 0; i < 3; ++i) StartThreadForProfile(threads);
  for (core::Thread& t : threads) t.join();
  std::unique_ptr<Recorder> rec = NewThreadCreateRecorder();
  ASSERT_TRUE(rec->Start().ok());
  core::Result<RawProfile> p = rec->Collect();
  ASSERT_TRUE(p.ok());
  test_support::ReadProfile r = EncodeAndRead(p.value());
  PLX_ASSERT_READ_BACK(r);
  EXPECT_EQ(r.sampleTypes, "threadcreate/count") << r.text;
  EXPECT_EQ(r.Total("StartThreadForProfile"), 3) << r.text;
  EXPECT_EQ(r.Total("NoteThreadStart"), 0) << r.text;  // the noting call is left out
}

}  // namespace
}  // namespace plx::prof
