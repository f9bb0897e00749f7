#include "ranking/filter_top.h"

#include "absl/container/flat_hash_set.h"

namespace plx::ranking {

Categorized Categorize(const core::ObservationMatrix& matrix, const CategoryTree& tree) {
  Categorized out;
  for (const auto& [key, points] : matrix.Values()) {
    const auto m = tree.Match(key.Name);
    if (!m.ok()) {
      out.unmatched.push_back(key);
      continue;
    }
    const Category* c = findCategory(m.value());
    if (c == nullptr) {
      throw core::ProgrammingError("pattern tree value outside the category table: " + m.value());
    }
    out.groups[c->group].push_back(NewKeyAndPattern(key.Host, key.Name, c->name));
  }
  return out;
}

namespace {

bool ranksAhead(const rankEntry& a, const rankEntry& b) {
  return a.value > b.value || (a.value == b.value && b.id < a.id);
}

// Summed in point order, like the vector's own total.
double sumOf(const core::Points& points) {
  double sum = 0;
  for (const core::DataPoint& p : points) sum += p.Value;
  return sum;
}

}  // namespace

void insertRankEntry(std::vector<rankEntry>& ranking, rankEntry entry, size_t n) {
  // First position whose entry the new one ranks ahead of. Written out rather than
  // std::partition_point: a NaN sum leaves the list unordered, and this loop stays
  // well-defined for any contents.
  size_t lo = 0;
  size_t hi = ranking.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ranksAhead(entry, ranking[mid])) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo >= n) return;
  if (ranking.size() >= n) ranking.resize(n - 1);
  ranking.insert(ranking.begin() + static_cast<std::ptrdiff_t>(lo), entry);
}

std::vector<core::ObservationKey> FilterTop(const core::ObservationMatrix& matrix,
                                            const CategoryTree& tree, int64_t n) {
  if (n < 1) throw core::ProgrammingError("FilterTop needs N of at least 1");
  const size_t limit = static_cast<size_t>(n);
  Categorized cat = Categorize(matrix, tree);

  // Unmatched keys are distinct matrix keys and are all kept as they are.
  std::vector<core::ObservationKey> keep = std::move(cat.unmatched);
  // A key may be reached through several dimensions' rankings; keep it once.
  absl::flat_hash_set<const core::ObservationKey*> kept;

  for (const auto& [group, list] : cat.groups) {
    absl::flat_hash_map<std::string_view, std::vector<const core::ObservationKey*>> keysById;
    absl::flat_hash_map<std::string_view, std::vector<rankEntry>> rankings;
    for (const keyAndPattern& kp : list) {
      keysById[kp.id].push_back(&kp.key);
      const auto points = matrix.Values().find(kp.key);
      const double value = points == matrix.Values().end() ? 0 : sumOf(points->second);
      insertRankEntry(rankings[kp.dimension], rankEntry{kp.id, value}, limit);
    }
    for (const auto& [dimension, ranking] : rankings) {
      for (const rankEntry& e : ranking) {
        for (const core::ObservationKey* k : keysById[e.id]) {
          if (kept.insert(k).second) keep.push_back(*k);
        }
      }
    }
  }
  return keep;
}

}  // namespace plx::ranking
