// PendingUnit: one payload of metric series on its way to the API. It starts raw (a list
// of HostMetrics that may still grow) and is packed once, by a packer function, into the
// compressed bytes that are sent; it never goes back to raw.
//
// Ownership: the unit owns its lists; NewPendingUnit and Append take them over (moved,
// never copied). A packed unit keeps only its bytes.
// Threads: none inside; a unit is handed between tasks and used by one task at a time.
// Errors: packing errors are returned as values (and recorded in the comment); misuse
// (GetPacked on a raw unit, Append to a packed one, GetRaw of a packed unit without an
// unpacker or with bytes that fail to unpack) throws core::ProgrammingError.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "payload/records.h"

namespace plx::deliver {

// Turns a list of records into the unit's bytes (the payload codec in production).
using Packer = std::function<core::Result<std::string>(const payload::Payload&)>;
// Turns the unit's bytes back into records.
using Unpacker = std::function<core::Result<payload::Payload>(std::string_view)>;

// Move-only: a unit may hold a full payload, which is handed on, never duplicated.
class PendingUnit {
 public:
  PendingUnit() = default;  // an empty raw unit, e.g. as a slot to receive into
  explicit PendingUnit(payload::Payload&& raw) : raw_(std::move(raw)) {}
  PendingUnit(PendingUnit&&) = default;
  PendingUnit& operator=(PendingUnit&&) = default;
  PendingUnit(const PendingUnit&) = delete;
  PendingUnit& operator=(const PendingUnit&) = delete;

  bool IsPacked() const { return packed_.has_value(); }

  // The packed bytes; throws "GetPacked for raw unit" on a raw unit.
  const std::string& GetPacked() const;

  // Empty until the first packing attempt; then describes the contents (and any failure).
  const std::string& GetComment() const { return comment_; }

  // Adds the records at the end; throws "cannot add to a packed unit" on a packed unit.
  void Append(payload::Payload&& more);

  // GetRaw with no unpacker: the raw list itself (valid until the unit next changes).
  // Throws "GetRaw needs to unpack but no unpacker provided" on a packed unit.
  const payload::Payload& GetRaw() const;

  // Raw unit: a copy of the raw list (unpacker unused, may be empty). Packed unit: the
  // unpacker's list, decoded anew on every call; the unit keeps nothing of it. Throws
  // "GetRaw needs to unpack but no unpacker provided" when a packed unit gets an empty
  // unpacker, and "GetRaw unpack failed: <error>" when its own bytes fail to unpack.
  payload::Payload GetRaw(const Unpacker& unpacker) const&;
  // As above, but a raw list is moved out instead of copied: for a unit being disposed of.
  payload::Payload GetRaw(const Unpacker& unpacker) &&;

  // Packs a raw unit with packer (which must be callable). Already packed: no error, no
  // change. On failure the unit stays raw and the comment carries " PACK ERROR: " and the
  // error text; on success the raw list is released and the comment reads, for example,
  // "(host 12 has 340+352 MetricsSeries; 2 minutes packed to 18342 bytes)".
  core::Error Pack(const Packer& packer);

 private:
  payload::Payload raw_;
  std::optional<std::string> packed_;
  std::string comment_;
};

// A raw unit holding raw, with an empty comment.
inline PendingUnit NewPendingUnit(payload::Payload&& raw) {
  return PendingUnit(std::move(raw));
}

}  // namespace plx::deliver
