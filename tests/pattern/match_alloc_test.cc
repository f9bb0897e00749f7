// Match must not allocate: every global allocation of this test binary is counted, and
// the count is compared before and after a batch of matches (hits and misses, with
// parts too long for the small-string buffer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "pattern/pattern_tree.h"

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

// The replacement pair below is malloc/free underneath; once inlined, the compiler
// pairs a `new` call site with free() and warns, which is exactly the intent here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace plx::pattern {
namespace {

TEST(PatternMatchAllocTest, MatchAllocatesNothing) {
  auto tree = NewPatternTree<std::string>();
  ASSERT_TRUE(tree.AddPattern("host.queries.*.*ID.*Dimension", "queries").ok());
  ASSERT_TRUE(tree.AddPattern("host.queries.tagged.*ID.*ID.*Dimension", "tags").ok());
  const std::vector<std::string> names = {
      "host.queries.select.0123456789abcdef0123456789abcdef.t_us",
      "host.queries.tagged.0123456789abcdef0123.fedcba9876543210.count",
      "host.queries.tagged.a.b",
      "a_rather_long_first_part_beyond_the_buffer.queries.x.y.z",
      "host..queries",
      "",
  };
  const long before = gAllocations.load();
  int hits = 0;
  for (int round = 0; round < 100; ++round) {
    for (const auto& n : names) hits += tree.Match(n).ok() ? 1 : 0;
  }
  const long after = gAllocations.load();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(hits, 200);
  // The counter does see allocations, so the zero above is meaningful.
  auto probe = std::make_unique<std::string>(64, 'x');
  EXPECT_GT(gAllocations.load(), after);
}

}  // namespace
}  // namespace plx::pattern
