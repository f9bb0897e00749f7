// The key table's entries made in bulk, carved from slabs: every way an entry leaves the
// table (erased, cleared, the table moved or destroyed) leaves the others intact, and
// entries of every origin live side by side.
#include "accum/key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace plx::accum {
namespace {

std::string NameOf(uint32_t k) {
  return "service.requests.count." + std::to_string(k);
}

// Enough keys to fill several slabs, one name too long for a slab, and keys added one
// at a time in between.
class KeyTableBulkTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kKeys = 40'000;

  void SetUp() override {
    for (uint32_t k = 0; k < kKeys; ++k) {
      const std::string name = NameOf(k);
      auto [e, added] = k % 10 == 0 ? table_.FindOrAdd(KeyRef{k, name, std::nullopt})
                                    : table_.FindOrAddBulk(KeyRef{k, name, std::nullopt});
      ASSERT_TRUE(added);
      e->second.lastSeen = core::Ts(k);
      e->second.tables = kInLastSeen;
    }
    auto [e, added] = table_.FindOrAddBulk(KeyRef{kKeys, longName_, std::nullopt});
    ASSERT_TRUE(added);
    e->second.lastSeen = core::Ts(kKeys);
  }

  // Every key k in `want` is present once, with its own name and state.
  void ExpectKeys(const KeyTable& table, const std::vector<uint32_t>& want) {
    EXPECT_EQ(table.size(), want.size());
    for (uint32_t k : want) {
      const std::string name = k == kKeys ? longName_ : NameOf(k);
      auto it = table.find(KeyRef{k, name, std::nullopt});
      ASSERT_NE(it, table.end()) << k;
      EXPECT_EQ(it->first.Name, name);
      EXPECT_EQ(it->second.lastSeen, core::Ts(k));
    }
  }

  const std::string longName_ = std::string(200'000, 'x');
  KeyTable table_;
};

TEST_F(KeyTableBulkTest, AKeyAddedAgainIsFoundNotCopied) {
  auto [e, added] = table_.FindOrAddBulk(KeyRef{7, NameOf(7), std::nullopt});
  EXPECT_FALSE(added);
  EXPECT_EQ(e->second.lastSeen, core::Ts(7));
  EXPECT_EQ(table_.size(), kKeys + 1);
}

TEST_F(KeyTableBulkTest, ErasingMostKeysKeepsTheRestIntact) {
  // Keeps one key in 997: each slab loses nearly all its entries but a few, and then,
  // in a second erase, all of them.
  table_.EraseIf([](const KeyEntry& e) { return e.first.Host % 997 != 0; });
  std::vector<uint32_t> want;
  for (uint32_t k = 0; k <= kKeys; ++k) {
    if (k % 997 == 0) want.push_back(k);
  }
  ExpectKeys(table_, want);

  table_.EraseIf([](const KeyEntry& e) { return e.first.Host != 0; });
  ExpectKeys(table_, {0});
  // The table still adds in bulk after its slabs went back.
  auto [e, added] = table_.FindOrAddBulk(KeyRef{1, NameOf(1), std::nullopt});
  ASSERT_TRUE(added);
  e->second.lastSeen = core::Ts(1);
  ExpectKeys(table_, {0, 1});
}

TEST_F(KeyTableBulkTest, AMovedTableOwnsItsEntriesAndGoesOnAdding) {
  KeyTable moved(std::move(table_));
  EXPECT_TRUE(table_.empty());
  std::vector<uint32_t> all;
  for (uint32_t k = 0; k <= kKeys; ++k) all.push_back(k);
  ExpectKeys(moved, all);

  KeyTable assigned;
  assigned.FindOrAddBulk(KeyRef{1, "other", std::nullopt});
  assigned = std::move(moved);
  ExpectKeys(assigned, all);
  auto [e, added] = assigned.FindOrAddBulk(KeyRef{kKeys + 1, NameOf(kKeys + 1), std::nullopt});
  ASSERT_TRUE(added);
  e->second.lastSeen = core::Ts(kKeys + 1);
  all.push_back(kKeys + 1);
  ExpectKeys(assigned, all);

  assigned.clear();
  EXPECT_TRUE(assigned.empty());
  // The moved-from table is usable again.
  table_.FindOrAddBulk(KeyRef{2, NameOf(2), std::nullopt}).first->second.lastSeen = core::Ts(2);
  ExpectKeys(table_, {2});
}

// Addresses as the sort sees them; they are only compared, never read.
const char* At(uintptr_t address) {
  return reinterpret_cast<const char*>(address);
}

// SortByAddress gives std::sort's order for pointers however they are spread: few (the
// comparison sort), many in one aligned block, unaligned, and far apart (two regions
// whose span needs every digit), with repeats.
TEST(SortByAddressTest, MatchesComparisonSort) {
  struct Case {
    const char* what;
    size_t count;
    uintptr_t base;
    uintptr_t stride;   // between neighbouring addresses before shuffling
    uintptr_t farBase;  // every third address goes here instead when not 0
  };
  const Case cases[] = {
      {"few", 100, 0x10000, 48, 0},
      {"aligned block", 50'000, 0x5500'0000'0000, 112, 0},
      {"unaligned", 50'000, 0x7000'0000'1001, 7, 0},
      {"two regions", 50'000, 0x5500'0000'0000, 64, 0x7fff'f000'0000},
      {"repeats", 20'000, 0x1000, 0, 0x2000},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    std::vector<const char*> ptrs;
    for (size_t i = 0; i < c.count; ++i) {
      const uintptr_t base = (c.farBase != 0 && i % 3 == 0) ? c.farBase : c.base;
      ptrs.push_back(At(base + i * c.stride));
    }
    std::shuffle(ptrs.begin(), ptrs.end(), rng);
    std::vector<const char*> want = ptrs;
    std::sort(want.begin(), want.end(), std::less<const char*>());
    SortByAddress(ptrs);
    EXPECT_EQ(ptrs, want) << c.what;
  }
}

// The table's entries come out in address order, each once.
TEST(SortByAddressTest, InMemoryOrderListsEveryEntryOnce) {
  KeyTable keys;
  for (int i = 0; i < 10'000; ++i) keys.FindOrAdd(KeyRef{1, "key." + std::to_string(i), {}});
  const std::vector<KeyEntry*> entries = InMemoryOrder(keys);
  ASSERT_EQ(entries.size(), keys.size());
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), std::less<KeyEntry*>()));
  EXPECT_EQ(std::adjacent_find(entries.begin(), entries.end()), entries.end());
}

}  // namespace
}  // namespace plx::accum
