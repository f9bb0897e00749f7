// The backlog record and the per-host series counts are shared by several tasks; these
// tests drive them from several threads at once (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "deliver/aggregator_backlog.h"
#include "deliver/series_counts.h"
#include "support/capture_logger.h"

namespace plx::deliver {
namespace {

using test_support::CaptureLogger;

TEST(BacklogConcurrencyTest, ConcurrentExpandRaisesOnceWhileReadersSeeOnlyOldOrNew) {
  aggregatorBacklog b(5, 12);
  CaptureLogger log;
  std::atomic<bool> go{false};
  std::atomic<int> oddReads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 1000; ++k) {
        const int64_t n = b.Len();
        if (n != 5 && n != 12) oddReads.fetch_add(1);
        if (b.Capacity() != 12) oddReads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 100; ++k) b.Expand(log);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(oddReads.load(), 0);
  EXPECT_EQ(b.Len(), 12);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"backlog: resizing from 5 to 12"}));
}

TEST(SeriesCountsConcurrencyTest, NoCountIsLostBetweenWritersAndATaker) {
  constexpr int kWriters = 3;
  constexpr int kUpdates = 2000;
  constexpr uint64_t kOwn = 1;
  // Each update adds 3 series to the own host and 3 to a host of the writer's own, so
  // no entry ever falls to the pruning and every series must be accounted for.
  SeriesCounts counts;
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      payload::Payload p = {{kOwn, {{"a", 60, {}}, {"b", 60, {}}, {"c", 60, {}}}},
                            {uint64_t(100 + w), {{"a", 60, {}}, {"b", 60, {}}, {"c", 60, {}}}}};
      for (int k = 0; k < kUpdates; ++k) counts.updateObsPerHost(p, kOwn);
      writersLeft.fetch_sub(1);
    });
  }
  SeriesCountTable total;
  auto takeInto = [&] {
    for (const auto& [host, n] : counts.Take()) total[host] += n;
  };
  while (writersLeft.load() > 0) takeInto();
  for (auto& t : threads) t.join();
  takeInto();
  SeriesCountTable want = {{kOwn, uint64_t(3) * kWriters * kUpdates}};
  for (int w = 0; w < kWriters; ++w) want[100 + w] = 3 * kUpdates;
  EXPECT_EQ(total, want);
}

}  // namespace
}  // namespace plx::deliver
