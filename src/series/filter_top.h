// Per-category top-N filtering of query metrics. Categorize sorts the keys of a snapshot
// into the category groups of the pattern tree; FilterTop keeps every key that fits no
// category and, per group, every key whose ID is among the N greatest sums of at least
// one dimension of that group.
//
// The in-place forms do the same work on views of the matrix's own entries, so that the
// once-a-minute path copies no key; their results are valid while the matrix is alive
// and unchanged. Threads: pure functions over a matrix and a read-only tree; the caller
// owns both. Errors: N below 1 is a programming error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "metric/name_hash.h"
#include "metric/observation.h"
#include "metric/telemetry.h"
#include "series/categories.h"

namespace plx::series {

struct Categorized {
  // Group name (viewing the constant category table) → the group's keys.
  absl::flat_hash_map<std::string_view, std::vector<keyAndPattern>, metric::NameHash> groups;
  std::vector<metric::ObservationKey> unmatched;
};

Categorized Categorize(const metric::ObservationMatrix& matrix, const CategoryTree& tree);

// One candidate of a ranking. The id views text owned by the caller, which must outlive
// the ranking.
struct rankEntry {
  std::string_view id;
  double value = 0;
};

// Inserts into a ranking of at most n entries kept by value descending and, for equal
// values, by id descending (byte-wise). The new entry goes before the first entry it
// ranks ahead of (greater value, or equal value and greater id), found by binary search;
// an entry equal in value and id goes after the one present. When the ranking is full
// its last entry falls off; a new entry that would land at n or beyond is dropped.
void InsertRankEntry(std::vector<rankEntry>& ranking, rankEntry entry, size_t n);

// The keys to keep, in no particular order. Precondition: n >= 1.
std::vector<metric::ObservationKey> FilterTop(const metric::ObservationMatrix& matrix,
                                              const CategoryTree& tree, int64_t n);

// One (key, type, points) entry as the matrix holds it.
using metric::MatrixEntry;

// A key of a category seen in place: id and dimension view the key's name in the matrix.
struct CategorizedEntry {
  const MatrixEntry* entry = nullptr;
  const Category* category = nullptr;
  std::string_view id;
  std::string_view dimension;
};

struct CategorizedEntries {
  absl::flat_hash_map<std::string_view, std::vector<CategorizedEntry>, metric::NameHash> groups;
  std::vector<const MatrixEntry*> unmatched;
};

// Categorize without copying: the work behind Categorize.
CategorizedEntries CategorizeEntries(const metric::ObservationMatrix& matrix,
                                     const CategoryTree& tree);

// FilterTop without copying: the matrix entries to keep. Precondition: n >= 1.
std::vector<const MatrixEntry*> FilterTopEntries(const metric::ObservationMatrix& matrix,
                                                 const CategoryTree& tree, int64_t n);

}  // namespace plx::series
