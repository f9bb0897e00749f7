#include "series/filter_top.h"

#include <string>

#include "absl/container/flat_hash_set.h"

namespace plx::series {

CategorizedEntries CategorizeEntries(const metric::ObservationMatrix& matrix,
                                     const CategoryTree& tree) {
  CategorizedEntries out;
  for (const MatrixEntry& entry : matrix.Entries()) {
    const auto m = tree.Match(entry.name);
    if (!m.ok()) {
      out.unmatched.push_back(&entry);
      continue;
    }
    const Category* c = FindCategory(m.value());
    if (c == nullptr) {
      throw core::ProgrammingError("pattern tree value outside the category table: " + m.value());
    }
    const auto [id, dimension] = IdAndDimension(entry.name, *c);
    out.groups[c->group].push_back(CategorizedEntry{&entry, c, id, dimension});
  }
  return out;
}

Categorized Categorize(const metric::ObservationMatrix& matrix, const CategoryTree& tree) {
  CategorizedEntries in = CategorizeEntries(matrix, tree);
  Categorized out;
  for (const auto& [group, list] : in.groups) {
    auto& keys = out.groups[group];
    keys.reserve(list.size());
    for (const CategorizedEntry& e : list) {
      keys.push_back(NewKeyAndPattern(e.entry->host, std::string(e.entry->name), e.category->name));
    }
  }
  out.unmatched.reserve(in.unmatched.size());
  for (const MatrixEntry* e : in.unmatched) out.unmatched.push_back(e->Key());
  return out;
}

namespace {

bool RanksAhead(const rankEntry& a, const rankEntry& b) {
  return a.value > b.value || (a.value == b.value && b.id < a.id);
}

// Summed in point order, like the vector's own total.
double SumOf(std::span<const metric::DataPoint> points) {
  double sum = 0;
  for (const metric::DataPoint& p : points) sum += p.Value;
  return sum;
}

}  // namespace

void InsertRankEntry(std::vector<rankEntry>& ranking, rankEntry entry, size_t n) {
  // First position whose entry the new one ranks ahead of. Written out rather than
  // std::partition_point: a NaN sum leaves the list unordered, and this loop stays
  // well-defined for any contents.
  size_t lo = 0;
  size_t hi = ranking.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (RanksAhead(entry, ranking[mid])) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo >= n) return;
  if (ranking.size() >= n) ranking.resize(n - 1);
  ranking.insert(ranking.begin() + static_cast<std::ptrdiff_t>(lo), entry);
}

std::vector<const MatrixEntry*> FilterTopEntries(const metric::ObservationMatrix& matrix,
                                                 const CategoryTree& tree, int64_t n) {
  if (n < 1) throw core::ProgrammingError("FilterTop needs N of at least 1");
  const size_t limit = static_cast<size_t>(n);
  CategorizedEntries cat = CategorizeEntries(matrix, tree);

  // Unmatched keys are distinct matrix keys and are all kept.
  std::vector<const MatrixEntry*> keep = std::move(cat.unmatched);

  for (const auto& [group, list] : cat.groups) {
    absl::flat_hash_map<std::string_view, std::vector<const MatrixEntry*>, metric::NameHash>
        keysById;
    absl::flat_hash_map<std::string_view, std::vector<rankEntry>, metric::NameHash> rankings;
    for (const CategorizedEntry& e : list) {
      keysById[e.id].push_back(e.entry);
      InsertRankEntry(rankings[e.dimension], rankEntry{e.id, SumOf(e.entry->GetPoints())}, limit);
    }
    // One ID may top many dimensions; its keys are listed once, however often it ranks,
    // so the work stays linear in the group's keys. Every key of the group lies under
    // exactly one ID and every key in exactly one group, so no key is listed twice.
    absl::flat_hash_set<std::string_view, metric::NameHash> keptIds;
    for (const auto& [dimension, ranking] : rankings) {
      for (const rankEntry& r : ranking) {
        if (!keptIds.insert(r.id).second) continue;
        const auto& keys = keysById.at(r.id);
        keep.insert(keep.end(), keys.begin(), keys.end());
      }
    }
  }
  return keep;
}

std::vector<metric::ObservationKey> FilterTop(const metric::ObservationMatrix& matrix,
                                              const CategoryTree& tree, int64_t n) {
  const std::vector<const MatrixEntry*> entries = FilterTopEntries(matrix, tree, n);
  std::vector<metric::ObservationKey> keys;
  keys.reserve(entries.size());
  for (const MatrixEntry* e : entries) keys.push_back(e->Key());
  return keys;
}

}  // namespace plx::series
