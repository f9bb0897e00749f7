#include "accum/state_codec.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

#include "accum/record_reader.h"
#include "compress/gzip_parallel.h"
#include "compress/gzip_read_ahead.h"
#include "compress/gzip_stream.h"
#include "core/telemetry_msgpack.h"
#include "core/textfmt.h"

namespace plx::accum {

namespace {

using Packer = msgpack::packer<compress::ParallelGzipWriter>;

// Bounds for one table entry read from the file (see state_codec.h); the records hold
// maps of at most three members and nest four levels deep.
constexpr uint32_t kMaxArray = kMaxStatePoints;
constexpr uint32_t kMaxMap = 1u << 16;
constexpr uint32_t kMaxText = kMaxStateText;
constexpr uint32_t kMaxNesting = 8;
// The largest encoded table entry the writer makes: a series of kMaxStatePoints points
// with its name, with room to spare.
constexpr size_t kMaxValueBytes = size_t{64} << 20;
constexpr size_t kMaxEncodedPoint = 31;  // {"Value": float 64, "Timestamp": uint 32}
static_assert(size_t{kMaxStatePoints} * kMaxEncodedPoint + 2 * size_t{kMaxStateText} + 256 <=
              kMaxValueBytes);

constexpr std::string_view kLastFlushField = "LastFlush";
constexpr std::string_view kSeenDelayedField = "SeenDelayed";
constexpr uint32_t kFieldCount = 7;
// The most keys a table's count makes room for before its entries are read: a few
// million keys, a few tens of megabytes of table at most.
constexpr uint32_t kMaxKeysReserved = 1u << 21;

void PackText(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void PackKey(Packer& pk, const StoredKey& key) {
  pk.pack_map(2);
  PackText(pk, "Host");
  pk.pack_uint64(key.Host);
  PackText(pk, "Name");
  PackText(pk, key.Name);
}

std::string_view Text(const msgpack::object& o) {
  return {o.via.str.ptr, o.via.str.size};
}

core::Error UnpackSecond(const msgpack::object& o, core::Ts& out) {
  if (o.type != msgpack::type::POSITIVE_INTEGER ||
      o.via.u64 > std::numeric_limits<uint32_t>::max()) {
    return core::Error("not an unsigned 32-bit second");
  }
  out = core::Ts(static_cast<uint32_t>(o.via.u64));
  return {};
}

// Members are looked up by name in any order; unknown ones are skipped, as in the value
// records; a missing or repeated member is an error.
// The name is a view into `o`, valid as long as the object is.
core::Error UnpackKey(const msgpack::object& o, KeyRef& out) {
  if (o.type != msgpack::type::MAP) return core::Error("key: not a record");
  const msgpack::object* host = nullptr;
  const msgpack::object* name = nullptr;
  for (const msgpack::object_kv& kv : std::span(o.via.map.ptr, o.via.map.size)) {
    if (kv.key.type != msgpack::type::STR) continue;
    const msgpack::object** slot = Text(kv.key) == "Host"   ? &host
                                   : Text(kv.key) == "Name" ? &name
                                                            : nullptr;
    if (!slot) continue;
    if (*slot) return core::Error("key: duplicate field: " + std::string(Text(kv.key)));
    *slot = &kv.val;
  }
  if (!host) return core::Error("key: missing field: Host");
  if (!name) return core::Error("key: missing field: Name");
  if (host->type != msgpack::type::POSITIVE_INTEGER) return core::Error("key: wrong type: Host");
  if (name->type != msgpack::type::STR) return core::Error("key: wrong type: Name");
  out.host = host->via.u64;
  out.name = Text(*name);
  return {};
}

// One entry per persisted table: its field name, its membership bit, and how its value
// is written and read.
struct TableField {
  std::string_view name;
  TableBit bit;
  void (*pack)(Packer&, const StoredKey&, const KeyState&);
  core::Error (*unpack)(const msgpack::object&, const StoredKey&, KeyState&);
  // For the tables whose value is a second: stores one decoded without unpack.
  void (*second)(KeyState&, core::Ts) = nullptr;
};

constexpr TableField kTables[] = {
    {"Metrics", kInMetrics,
     [](Packer& pk, const StoredKey& k, const KeyState& s) {
       core::PackVector(pk, s.SeriesHost(k), s.SeriesName(k), s.vector.Type, s.vector.GetPoints(),
                        kMaxStatePoints);
     },
     [](const msgpack::object& o, const StoredKey& k, KeyState& s) {
       core::ObservationVector v;
       if (core::Error err = core::UnpackVector(o, v); !err.ok()) return err;
       s.SetSeries(k, v);
       return core::Error();
     }},
    {"Counters", kInCounters,
     [](Packer& pk, const StoredKey&, const KeyState& s) { core::PackCounter(pk, s.counter); },
     [](const msgpack::object& o, const StoredKey&, KeyState& s) {
       return core::UnpackCounter(o, s.counter);
     }},
    {"Derivatives", kInDerivatives,
     [](Packer& pk, const StoredKey&, const KeyState& s) { core::PackDeriver(pk, s.deriver); },
     [](const msgpack::object& o, const StoredKey&, KeyState& s) {
       return core::UnpackDeriver(o, s.deriver);
     }},
    {"LastSeen", kInLastSeen,
     [](Packer& pk, const StoredKey&, const KeyState& s) { pk.pack_uint32(s.lastSeen.sec); },
     [](const msgpack::object& o, const StoredKey&, KeyState& s) {
       return UnpackSecond(o, s.lastSeen);
     },
     [](KeyState& s, core::Ts t) { s.lastSeen = t; }},
    {"LastFlushed", kInLastFlushed,
     [](Packer& pk, const StoredKey&, const KeyState& s) { pk.pack_uint32(s.lastFlushed.sec); },
     [](const msgpack::object& o, const StoredKey&, KeyState& s) {
       return UnpackSecond(o, s.lastFlushed);
     },
     [](KeyState& s, core::Ts t) { s.lastFlushed = t; }},
};

using Entry = KeyTable::value_type;

void PackTable(Packer& pk, std::span<const Entry* const> entries, const TableField& table) {
  uint32_t n = 0;
  for (const Entry* e : entries) n += e->second.In(table.bit) ? 1 : 0;
  PackText(pk, table.name);
  pk.pack_map(n);
  for (const Entry* e : entries) {
    if (!e->second.In(table.bit)) continue;
    PackKey(pk, e->first);
    table.pack(pk, e->first, e->second);
  }
}

core::Error FieldError(std::string_view field, const core::Error& err) {
  return core::Error("state record: " + std::string(field) + ": " + err.message());
}

// Finds or adds the table entries for the keys a state file names, table after table.
// Save lists every table's keys in one order (each table the subset it holds), so after
// the first table the key wanted next is nearly always one of the next few in the order
// the first table added them: found there by a stored hash and one comparison, reading
// memory in sequence, instead of by a hash lookup whose every probe misses the cache.
// Any other key is looked up by hash, and the walk goes on after it. Finding where it
// stands in the order is a forward search, bounded per table: a file in Save's order
// needs at most one pass over the order per table, a file in another order falls back to
// lookups alone.
class EntryFinder {
 public:
  explicit EntryFinder(KeyTable& keys) : keys_(keys) {}

  // Call before the entries of each table.
  void StartTable() {
    next_ = 0;
    searchBudget_ = 2 * order_.size();
  }

  // The entry (key and state); the name is copied only for a key not seen before.
  Entry& FindOrAdd(uint64_t host, std::string_view name) {
    const size_t hash = KeyHash::Of(host, name);
    const size_t end = std::min(order_.size(), next_ + kLookAhead);
    for (size_t i = next_; i < end; ++i) {
      const Known& k = order_[i];
      if (k.hash == hash && k.entry->first.Host == host && k.entry->first.Name == name) {
        next_ = i + 1;
        PrefetchAhead(i);
        return *k.entry;
      }
    }
    const auto [entry, added] = keys_.FindOrAdd(KeyRef{host, name, hash});
    if (added) {
      order_.push_back(Known{hash, entry});
      next_ = order_.size();
    } else {
      MovePast(entry);
    }
    return *entry;
  }

 private:
  // How far ahead a key is compared: gaps in a table that holds a share of the keys
  // (the counters among the gauges) stay well within it.
  static constexpr size_t kLookAhead = 64;
  // How far ahead nodes and then names are fetched (the name's address is in the node).
  static constexpr size_t kPrefetchNode = 16;
  static constexpr size_t kPrefetchName = 8;

  struct Known {
    size_t hash;
    Entry* entry;
  };

  // The entries a few places ahead of a match are compared next, and each in its own
  // node with its name in a block of its own: their addresses are known long before
  // they are needed, so the processor fetches them while it parses the entries between.
  void PrefetchAhead(size_t i) const {
    if (i + kPrefetchNode < order_.size()) __builtin_prefetch(order_[i + kPrefetchNode].entry);
    if (i + kPrefetchName < order_.size()) {
      __builtin_prefetch(order_[i + kPrefetchName].entry->first.Name.data());
    }
  }

  // Moves the walk past `entry` if it lies ahead; a key behind the walk leaves it alone.
  void MovePast(const Entry* entry) {
    for (size_t i = next_; i < order_.size() && searchBudget_ > 0; ++i, --searchBudget_) {
      if (order_[i].entry == entry) {
        next_ = i + 1;
        return;
      }
    }
  }

  KeyTable& keys_;
  std::vector<Known> order_;  // every entry, in the order added
  size_t next_ = 0;           // where the next key of the table is looked for first
  size_t searchBudget_ = 0;   // entries MovePast may still pass over in this table
};

// The forms the writer uses for a table entry's key and for a second, decoded straight
// from the bytes: a million keys in five tables make these most of what a state file
// holds. Each returns the bytes used, or 0 when the bytes hold any other form (or not all
// of it), which the general reader then takes with its own checks and errors.

// An unsigned integer in any of its encodings.
size_t DecodeUint(std::string_view b, uint64_t& out) {
  if (b.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  if (p[0] <= 0x7f) {
    out = p[0];
    return 1;
  }
  size_t width;
  switch (p[0]) {
    case 0xcc:
      width = 1;
      break;
    case 0xcd:
      width = 2;
      break;
    case 0xce:
      width = 4;
      break;
    case 0xcf:
      width = 8;
      break;
    default:
      return 0;
  }
  if (b.size() < 1 + width) return 0;
  out = 0;
  for (size_t i = 1; i <= width; ++i) out = (out << 8) | p[i];
  return 1 + width;
}

// {"Host": <unsigned>, "Name": <text of at most kMaxText bytes>}, in that order. The name
// is a view into `b`.
size_t DecodeKey(std::string_view b, uint64_t& host, std::string_view& name) {
  constexpr std::string_view kHost("\x82\xa4Host", 6);
  constexpr std::string_view kName("\xa4Name", 5);
  if (!b.starts_with(kHost)) return 0;
  size_t at = kHost.size();
  const size_t hostLen = DecodeUint(b.substr(at), host);
  if (hostLen == 0) return 0;
  at += hostLen;
  if (!b.substr(at).starts_with(kName)) return 0;
  at += kName.size();
  if (at >= b.size()) return 0;
  const auto type = static_cast<unsigned char>(b[at]);
  size_t width, len;
  if (type >= 0xa0 && type <= 0xbf) {
    width = 0;
    len = type & 0x1fu;
  } else if (type == 0xd9 || type == 0xda || type == 0xdb) {
    width = size_t{1} << (type - 0xd9);
    if (b.size() < at + 1 + width) return 0;
    len = 0;
    for (size_t i = 1; i <= width; ++i) len = (len << 8) | static_cast<unsigned char>(b[at + i]);
  } else {
    return 0;
  }
  at += 1 + width;
  if (len > kMaxText || b.size() - at < len) return 0;
  name = b.substr(at, len);
  return at + len;
}

// What a key in the writer's form takes at most, so that one look at the bytes at hand
// nearly always holds the whole of it.
constexpr size_t kKeyPeek = 6 + 9 + 5 + 3 + 512;

// Errors of the reader itself (truncation, damage) are returned as they are; errors in
// what was read name the table.
core::Error ReadTable(RecordReader& rr, const TableField& table, EntryFinder& finder,
                      KeyTable& keys) {
  core::Result<uint32_t> n = rr.ReadMapHeader();
  if (!n.ok()) return n.error();
  // Every table names nearly every key, so the first one read sizes the table once
  // instead of letting it grow through a dozen rehashes. The count is untrusted: the
  // room made ahead is bounded, and a larger table still grows as entries arrive.
  if (keys.empty()) keys.reserve(std::min(n.value(), kMaxKeysReserved));
  finder.StartTable();
  for (uint32_t i = 0; i < n.value(); ++i) {
    core::Result<std::string_view> bytes = rr.Peek(kKeyPeek);
    if (!bytes.ok()) return bytes.error();
    KeyRef ref;
    if (const size_t used = DecodeKey(bytes.value(), ref.host, ref.name); used > 0) {
      rr.Skip(used);
    } else {
      core::Result<msgpack::object> keyObj = rr.ReadObject();
      if (!keyObj.ok()) return keyObj.error();
      if (core::Error err = UnpackKey(keyObj.value(), ref); !err.ok()) {
        return FieldError(table.name, err);
      }
    }
    // The name is a view into the reader's buffer or zone, valid until it reads on.
    Entry& entry = finder.FindOrAdd(ref.host, ref.name);
    KeyState& st = entry.second;
    const StoredKey& key = entry.first;
    if (table.second) {
      bytes = rr.Peek(9);
      if (!bytes.ok()) return bytes.error();
      uint64_t sec = 0;
      const size_t used = DecodeUint(bytes.value(), sec);
      if (used > 0 && sec <= std::numeric_limits<uint32_t>::max()) {
        rr.Skip(used);
        table.second(st, core::Ts(static_cast<uint32_t>(sec)));
        st.tables |= table.bit;
        continue;
      }
    }
    core::Result<msgpack::object> value = rr.ReadObject();
    if (!value.ok()) return value.error();
    if (core::Error err = table.unpack(value.value(), key, st); !err.ok()) {
      return FieldError(table.name, err);
    }
    st.tables |= table.bit;
  }
  return {};
}

}  // namespace

core::Error WriteState(const PersistedState& state, core::ByteWriter& out, SaveReport* report) {
  SaveReport counts;
  std::vector<const Entry*> entries = InMemoryOrder(state.keys);  // see key_table.h
  std::erase_if(entries, [&](const Entry* e) {
    const KeyState& st = e->second;
    const bool inMetrics = st.In(kInMetrics);
    if (e->first.Name.size() > kMaxStateText ||
        (inMetrics && st.SeriesName(e->first).size() > kMaxStateText)) {
      ++counts.keysLeftOut;
      return true;
    }
    if (inMetrics && st.vector.Size() > kMaxStatePoints) ++counts.seriesCut;
    return false;
  });
  if (report) *report = counts;

  // The state file is written at shutdown, where its time counts against the few seconds
  // the process has to end: compressing (at the default level, as the file is defined)
  // runs on two threads at once while the record is packed.
  compress::ParallelGzipWriter gz(&out);
  Packer pk(gz);
  pk.pack_map(kFieldCount);
  for (const TableField& table : kTables) PackTable(pk, entries, table);
  PackText(pk, kLastFlushField);
  pk.pack_uint32(state.lastFlush.sec);
  PackText(pk, kSeenDelayedField);
  if (state.seenDelayed) {
    pk.pack_true();
  } else {
    pk.pack_false();
  }
  return gz.Finish();
}

core::Error ReadState(core::ByteReader& in, PersistedState& out, uint8_t& present) {
  present = 0;
  // Inflating is about a quarter of the work of reading a large state: a thread of its
  // own does it while the record is decoded here.
  compress::ReadAheadGzipReader gz(&in);
  RecordReader rr(
      &gz, msgpack::unpack_limit(kMaxArray, kMaxMap, kMaxText, kMaxText, kMaxText, kMaxNesting),
      kMaxValueBytes);
  core::Result<uint32_t> fields = rr.ReadMapHeader();
  if (!fields.ok()) return fields.error();
  EntryFinder finder(out.keys);
  bool seenLastFlush = false, seenSeenDelayed = false;
  for (uint32_t i = 0; i < fields.value(); ++i) {
    core::Result<msgpack::object> nameObj = rr.ReadObject();
    if (!nameObj.ok()) return nameObj.error();
    if (nameObj.value().type != msgpack::type::STR) {
      return core::Error("state record: field name is not text");
    }
    const std::string field(Text(nameObj.value()));

    const TableField* table = nullptr;
    for (const TableField& t : kTables) {
      if (t.name == field) table = &t;
    }
    bool* seen = table                        ? nullptr
                 : field == kLastFlushField   ? &seenLastFlush
                 : field == kSeenDelayedField ? &seenSeenDelayed
                                              : nullptr;
    if ((table && (present & table->bit)) || (seen && *seen)) {
      return FieldError(field, core::Error("given twice"));
    }
    if (table) {
      if (core::Error err = ReadTable(rr, *table, finder, out.keys); !err.ok()) return err;
      present |= table->bit;
      continue;
    }
    core::Result<msgpack::object> value = rr.ReadObject();
    if (!value.ok()) return value.error();
    if (field == kLastFlushField) {
      if (core::Error err = UnpackSecond(value.value(), out.lastFlush); !err.ok()) {
        return FieldError(field, err);
      }
    } else if (field == kSeenDelayedField) {
      if (value.value().type != msgpack::type::BOOLEAN) {
        return FieldError(field, core::Error("not a boolean"));
      }
      out.seenDelayed = value.value().via.boolean;
    }  // any other field belongs to a different version of the record and is skipped
    if (seen) *seen = true;
  }
  // The record is complete; reading on to the end of the gzip member checks its length
  // and checksum, so a damaged file is not taken for a good one.
  return rr.SkipToEnd();
}

core::Error LoadState(core::ByteReader& in, core::Ts now, uint32_t maxAge, PersistedState& out) {
  uint8_t present = 0;
  if (core::Error err = ReadState(in, out, present); !err.ok()) return err;

  auto duration = [](int64_t s) { return core::FormatDuration(std::chrono::seconds(s)); };
  const int64_t current = now.sec;
  // LastFlush 0 means the saving agent stopped before its first flush (it ran for less
  // than a minute, say across a quick restart or an upgrade). Judged by LastFlush alone
  // that state would be decades old and its counts lost, so its age is that of its newest
  // Add instead; with no Add on record it stays too old, as before.
  int64_t savedAt = out.lastFlush.sec;
  if (savedAt == 0) {
    for (const auto& [key, st] : out.keys) {
      if (st.In(kInLastSeen)) savedAt = std::max<int64_t>(savedAt, st.lastSeen.sec);
    }
  }
  if (savedAt > current) {
    return core::Error("LastFlush in the future " + duration(savedAt - current));
  }
  if (savedAt < current - maxAge) {
    return core::Error("LastFlush is too old " + duration(current - savedAt));
  }
  constexpr uint8_t kRequired = kInMetrics | kInCounters | kInDerivatives;
  if ((present & kRequired) != kRequired) return core::Error("invalid state");

  for (auto& [key, st] : out.keys) {
    if (!st.In(kInLastSeen)) {
      st.lastSeen = out.lastFlush;
      st.tables |= kInLastSeen;
    }
  }
  return {};
}

}  // namespace plx::accum
