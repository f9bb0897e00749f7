#include "accum/state_codec.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

#include "accum/record_reader.h"
#include "compress/gzip_parallel.h"
#include "compress/gzip_read_ahead.h"
#include "compress/gzip_stream.h"
#include "core/textfmt.h"
#include "metric/telemetry_msgpack.h"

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
  // Stores a value in the writer's own form decoded straight from the bytes at hand and
  // returns the bytes used; 0 leaves the value to unpack (see DecodeKey below).
  size_t (*decode)(std::string_view, const StoredKey&, KeyState&);
};

size_t DecodeSeries(std::string_view b, const StoredKey& key, KeyState& st);
size_t DecodeCounter(std::string_view b, const StoredKey& key, KeyState& st);
size_t DecodeDeriverValue(std::string_view b, const StoredKey& key, KeyState& st);
template <core::Ts KeyState::*kField>
size_t DecodeSecond(std::string_view b, const StoredKey& key, KeyState& st);

constexpr TableField kTables[] = {
    {"Metrics", kInMetrics,
     [](Packer& pk, const StoredKey& k, const KeyState& s) {
       metric::PackVector(pk, s.SeriesHost(k), s.SeriesName(k), s.vector.Type, s.vector.GetPoints(),
                          kMaxStatePoints);
     },
     [](const msgpack::object& o, const StoredKey& k, KeyState& s) {
       metric::ObservationVector v;
       if (core::Error err = metric::UnpackVector(o, v); !err.ok()) return err;
       s.SetSeries(k, v);
       return core::Error();
     },
     DecodeSeries},
    {"Counters", kInCounters,
     [](Packer& pk, const StoredKey&, const KeyState& s) { metric::PackCounter(pk, s.counter); },
     [](const msgpack::object& o, const StoredKey&, KeyState& s) {
       return metric::UnpackCounter(o, s.counter);
     },
     DecodeCounter},
    {"Derivatives", kInDerivatives,
     [](Packer& pk, const StoredKey&, const KeyState& s) { metric::PackDeriver(pk, s.deriver); },
     [](const msgpack::object& o, const StoredKey&, KeyState& s) {
       return metric::UnpackDeriver(o, s.deriver);
     },
     DecodeDeriverValue},
    {"LastSeen", kInLastSeen,
     [](Packer& pk, const StoredKey&, const KeyState& s) { pk.pack_uint32(s.lastSeen.sec); },
     [](const msgpack::object& o, const StoredKey&, KeyState& s) {
       return UnpackSecond(o, s.lastSeen);
     },
     DecodeSecond<&KeyState::lastSeen>},
    {"LastFlushed", kInLastFlushed,
     [](Packer& pk, const StoredKey&, const KeyState& s) { pk.pack_uint32(s.lastFlushed.sec); },
     [](const msgpack::object& o, const StoredKey&, KeyState& s) {
       return UnpackSecond(o, s.lastFlushed);
     },
     DecodeSecond<&KeyState::lastFlushed>},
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

  // Makes room for n keys, so that the order is not copied as it grows.
  void Reserve(size_t n) { order_.reserve(n); }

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
    const auto [entry, added] = keys_.FindOrAddBulk(KeyRef{host, name, hash});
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

// The big-endian number in the `width` bytes at `p` (at most 8).
uint64_t BigEndian(const char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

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
  out = BigEndian(b.data() + 1, width);
  return 1 + width;
}

// Reads the writer's forms from the bytes at hand, front to back. Any other form, or a
// value cut off by the end of the bytes, fails the cursor for good: Used() is 0 then.
class FormCursor {
 public:
  explicit FormCursor(std::string_view b) : b_(b) {}

  // The literal bytes `s` (a map header, a member name), compared word by word in line:
  // a state file is mostly such names, and a library call per name costs more than the
  // comparison.
  template <size_t N>
  bool Literal(const char (&s)[N]) {
    constexpr size_t kLen = N - 1;  // without the terminating NUL
    if (!ok_ || b_.size() - at_ < kLen) return Fail();
    const char* p = b_.data() + at_;
    size_t i = 0;
    for (; i + 8 <= kLen; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, s + i, 8);
      if (a != b) return Fail();
    }
    for (; i < kLen; ++i) {
      if (p[i] != s[i]) return Fail();
    }
    at_ += kLen;
    return true;
  }
  bool Uint(uint64_t max, uint64_t& out) {
    const size_t n = ok_ ? DecodeUint(Rest(), out) : 0;
    if (n == 0 || out > max) return Fail();
    at_ += n;
    return true;
  }
  bool Second(core::Ts& out) {
    uint64_t v = 0;
    if (!Uint(std::numeric_limits<uint32_t>::max(), v)) return false;
    out = core::Ts(static_cast<uint32_t>(v));
    return true;
  }
  // A 64-bit float, the only form the writer gives one.
  bool Float64(double& out) {
    if (!ok_ || b_.size() - at_ < 9 || static_cast<unsigned char>(b_[at_]) != 0xcb) return Fail();
    const uint64_t bits = BigEndian(b_.data() + at_ + 1, 8);
    std::memcpy(&out, &bits, sizeof out);
    at_ += 9;
    return true;
  }
  // Text of at most kMaxText bytes, as a view into the bytes.
  bool Text(std::string_view& out) {
    if (!ok_ || at_ >= b_.size()) return Fail();
    const auto type = static_cast<unsigned char>(b_[at_]);
    size_t width, len;
    if (type >= 0xa0 && type <= 0xbf) {
      width = 0;
      len = type & 0x1fu;
    } else if (type == 0xd9 || type == 0xda || type == 0xdb) {
      width = size_t{1} << (type - 0xd9);
      if (b_.size() - at_ < 1 + width) return Fail();
      len = BigEndian(b_.data() + at_ + 1, width);
    } else {
      return Fail();
    }
    if (len > kMaxText || b_.size() - at_ - 1 - width < len) return Fail();
    out = b_.substr(at_ + 1 + width, len);
    at_ += 1 + width + len;
    return true;
  }
  // An array's element count, which must be at most `max` and leave at least
  // `minElementBytes` per element in the bytes at hand: a count the bytes cannot hold is
  // never trusted with an allocation.
  bool ArrayHeader(uint32_t max, size_t minElementBytes, uint32_t& out) {
    if (!ok_ || at_ >= b_.size()) return Fail();
    const auto type = static_cast<unsigned char>(b_[at_]);
    size_t width;
    if (type >= 0x90 && type <= 0x9f) {
      width = 0;
      out = type & 0x0fu;
    } else if (type == 0xdc || type == 0xdd) {
      width = type == 0xdc ? 2 : 4;
      if (b_.size() - at_ < 1 + width) return Fail();
      out = static_cast<uint32_t>(BigEndian(b_.data() + at_ + 1, width));
    } else {
      return Fail();
    }
    at_ += 1 + width;
    if (out > max || (b_.size() - at_) / minElementBytes < out) return Fail();
    return true;
  }

  size_t Used() const { return ok_ ? at_ : 0; }

 private:
  std::string_view Rest() const { return b_.substr(at_); }
  bool Fail() {
    ok_ = false;
    return false;
  }

  std::string_view b_;
  size_t at_ = 0;
  bool ok_ = true;
};

// {"Host": <unsigned>, "Name": <text of at most kMaxText bytes>}, in that order. The name
// is a view into `b`.
size_t DecodeKey(std::string_view b, uint64_t& host, std::string_view& name) {
  FormCursor c(b);
  c.Literal("\x82\xa4Host") && c.Uint(std::numeric_limits<uint64_t>::max(), host) &&
      c.Literal("\xa4Name") && c.Text(name);
  return c.Used();
}

// A series as PackVector writes it (ObservationVector's record, members in the writer's
// order), with ascending seconds: stored into `st` for `key` only when all of it is at
// hand and well-formed, so that anything else is left to the general reader and its errors.
size_t DecodeSeries(std::string_view b, const StoredKey& key, KeyState& st) {
  // {"Value": <float 64>, "Timestamp": <unsigned>}: 7 + 9 + 10 + at least 1 bytes.
  constexpr size_t kMinPointBytes = 27;
  FormCursor c(b);
  uint64_t host = 0, type = 0;
  std::string_view name;
  uint32_t n = 0;
  if (!(c.Literal("\x82\xa6Public\x83\xa4Host") &&
        c.Uint(std::numeric_limits<uint64_t>::max(), host) && c.Literal("\xa4Name") &&
        c.Text(name) && c.Literal("\xa4Type") &&
        c.Uint(std::numeric_limits<uint8_t>::max(), type) &&
        c.Literal("\xa7Private\x81\xa6Points") && c.ArrayHeader(kMaxArray, kMinPointBytes, n))) {
    return 0;
  }
  metric::SmallPoints points;
  points.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    metric::DataPoint p;
    if (!(c.Literal("\x82\xa5Value") && c.Float64(p.Value) && c.Literal("\xa9Timestamp") &&
          c.Second(p.Timestamp))) {
      return 0;
    }
    if (i > 0 && !(points.back().Timestamp < p.Timestamp)) return 0;
    points.push_back(p);
  }
  metric::CompactVector series(static_cast<uint8_t>(type));
  series.Assign(std::move(points));
  st.SetSeries(key, host, name, std::move(series));
  return c.Used();
}

// {"Private": {"PrevVal": <float 64>, "PrevTs": <unsigned>}}, continuing at the cursor.
bool DecodeDeriver(FormCursor& c, metric::Deriver& d) {
  return c.Literal("\x81\xa7Private\x82\xa7PrevVal") && c.Float64(d.PrevVal) &&
         c.Literal("\xa6PrevTs") && c.Second(d.PrevTs);
}

size_t DecodeDeriverValue(std::string_view b, const StoredKey&, KeyState& st) {
  FormCursor c(b);
  metric::Deriver d;
  if (!DecodeDeriver(c, d)) return 0;
  st.deriver = d;
  return c.Used();
}

// {"Private": {"Counter": <float 64>}} or {"Private": {"Counter": <float 64>, "Deriver":
// <Deriver record>}}.
size_t DecodeCounter(std::string_view b, const StoredKey&, KeyState& st) {
  FormCursor c(b);
  if (!c.Literal("\x81\xa7Private")) return 0;
  const bool withDeriver = b.size() > c.Used() && static_cast<unsigned char>(b[c.Used()]) == 0x82;
  double total = 0;
  if (!((withDeriver ? c.Literal("\x82") : c.Literal("\x81")) &&
        c.Literal("\xa7"
                  "Counter") &&
        c.Float64(total))) {
    return 0;
  }
  std::optional<metric::Deriver> deriver;
  if (withDeriver) {
    deriver.emplace();
    if (!(c.Literal("\xa7"
                    "Deriver") &&
          DecodeDeriver(c, *deriver)))
      return 0;
  }
  st.counter = metric::Counter(total, deriver);
  return c.Used();
}

// A second: an unsigned 32-bit integer in any encoding.
template <core::Ts KeyState::*kField>
size_t DecodeSecond(std::string_view b, const StoredKey&, KeyState& st) {
  FormCursor c(b);
  c.Second(st.*kField);
  return c.Used();
}

// What a key in the writer's form takes at most, so that one look at the bytes at hand
// nearly always holds the whole of it.
constexpr size_t kKeyPeek = 6 + 9 + 5 + 3 + 512;
// What one look at the bytes at hand takes in for a table's value: a series of a hundred
// points or more fits; a longer one is read by the general reader.
constexpr size_t kValuePeek = 4096;

// Errors of the reader itself (truncation, damage) are returned as they are; errors in
// what was read name the table.
core::Error ReadTable(RecordReader& rr, const TableField& table, EntryFinder& finder,
                      KeyTable& keys) {
  core::Result<uint32_t> n = rr.ReadMapHeader();
  if (!n.ok()) return n.error();
  // Every table names nearly every key, so the first one read sizes the table once
  // instead of letting it grow through a dozen rehashes. The count is untrusted: the
  // room made ahead is bounded, and a larger table still grows as entries arrive.
  if (keys.empty()) {
    keys.reserve(std::min(n.value(), kMaxKeysReserved));
    finder.Reserve(std::min(n.value(), kMaxKeysReserved));
  }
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
    bytes = rr.Peek(kValuePeek);
    if (!bytes.ok()) return bytes.error();
    if (const size_t used = table.decode(bytes.value(), key, st); used > 0) {
      rr.Skip(used);
      st.tables |= table.bit;
      continue;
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

namespace {

// When the saving run stopped: its LastFlush or, for one that never flushed, its newest Add.
int64_t SavedAt(const PersistedState& state) {
  // LastFlush 0 means the saving agent stopped before its first flush (it ran for less
  // than a minute, say across a quick restart or an upgrade). Judged by LastFlush alone
  // that state would be decades old and its counts lost, so its age is that of its newest
  // Add instead; with no Add on record it stays too old, as before.
  int64_t savedAt = state.lastFlush.sec;
  if (savedAt == 0) {
    for (const auto& [key, st] : state.keys) {
      if (st.In(kInLastSeen)) savedAt = std::max<int64_t>(savedAt, st.lastSeen.sec);
    }
  }
  return savedAt;
}

core::Error JudgeState(core::Ts now, uint32_t maxAge, uint8_t present, PersistedState& out) {
  const int64_t savedAt = SavedAt(out);
  auto duration = [](int64_t s) { return core::FormatDuration(std::chrono::seconds(s)); };
  const int64_t current = now.sec;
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

}  // namespace

core::Error LoadState(core::ByteReader& in, core::Ts now, uint32_t maxAge, PersistedState& out) {
  uint8_t present = 0;
  if (core::Error err = ReadState(in, out, present); !err.ok()) return err;
  return JudgeState(now, maxAge, present, out);
}

core::Error LoadState(core::ByteReader& in, core::Clock& clock, uint32_t maxAge,
                      PersistedState& out) {
  uint8_t present = 0;
  if (core::Error err = ReadState(in, out, present); !err.ok()) return err;
  const int64_t savedAt = SavedAt(out);
  if (savedAt > clock.NowTs().sec) {
    (void)clock.RunAheadTo(std::chrono::system_clock::time_point(std::chrono::seconds(savedAt)));
  }
  return JudgeState(clock.NowTs(), maxAge, present, out);
}

}  // namespace plx::accum
