#include "deliver/pending_unit.h"

#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace plx::deliver {
namespace {

constexpr uint32_t kSecondsPerMinute = 60;

struct Contents {
  std::string description;  // "host %d has %s MetricsSeries; " per host
  size_t minutes = 0;       // distinct minutes of the records' first series
};

// Hosts are listed in the order they first occur, each with the series count of every
// record it has (one record per merged minute).
Contents Describe(const payload::Payload& raw) {
  std::vector<std::pair<uint64_t, std::string>> counts;
  std::unordered_map<uint64_t, size_t> index;
  std::unordered_set<uint32_t> minutes;
  for (const auto& hm : raw) {
    auto [it, fresh] = index.try_emplace(hm.Host, counts.size());
    if (fresh) {
      counts.emplace_back(hm.Host, std::to_string(hm.Metrics.size()));
    } else {
      counts[it->second].second += "+" + std::to_string(hm.Metrics.size());
    }
    // Records are never empty in a unit; an empty one has no minute to count.
    if (!hm.Metrics.empty()) minutes.insert(hm.Metrics.front().StartTs / kSecondsPerMinute);
  }
  Contents c;
  for (const auto& [host, list] : counts) {
    c.description += fmt::format("host {} has {} MetricsSeries; ", host, list);
  }
  c.minutes = minutes.size();
  return c;
}

}  // namespace

const std::string& PendingUnit::GetPacked() const {
  if (!packed_) throw core::ProgrammingError("GetPacked for raw unit");
  return *packed_;
}

void PendingUnit::Append(payload::Payload&& more) {
  if (packed_) throw core::ProgrammingError("cannot add to a packed unit");
  if (raw_.empty()) {
    raw_ = std::move(more);
  } else {
    raw_.insert(raw_.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
    more.clear();
  }
}

const payload::Payload& PendingUnit::GetRaw() const {
  if (packed_) throw core::ProgrammingError("GetRaw needs to unpack but no unpacker provided");
  return raw_;
}

payload::Payload PendingUnit::GetRaw(const Unpacker& unpacker) const& {
  if (!packed_) return raw_;
  if (!unpacker) throw core::ProgrammingError("GetRaw needs to unpack but no unpacker provided");
  auto r = unpacker(*packed_);
  // The unit only ever holds bytes it packed itself, so failing to read them back means
  // memory corruption or a codec fault, not bad input.
  if (!r.ok()) throw core::ProgrammingError("GetRaw unpack failed: " + r.error().message());
  return std::move(r).value();
}

payload::Payload PendingUnit::GetRaw(const Unpacker& unpacker) && {
  if (!packed_) return std::move(raw_);
  return static_cast<const PendingUnit&>(*this).GetRaw(unpacker);
}

core::Error PendingUnit::Pack(const Packer& packer) {
  if (packed_) return core::Error();
  Contents c = Describe(raw_);
  auto r = packer(raw_);
  if (!r.ok()) {
    comment_ = "(" + c.description + " PACK ERROR: " + r.error().message() + ")";
    return r.error();
  }
  packed_ = std::move(r).value();
  payload::Payload().swap(raw_);  // release the memory, not just the elements
  comment_ = "(" + c.description +
             fmt::format("{} minutes packed to {} bytes", c.minutes, packed_->size()) + ")";
  return core::Error();
}

}  // namespace plx::deliver
