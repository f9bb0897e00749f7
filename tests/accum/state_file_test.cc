// Save and Load of the accumulator's state file, with real files in a temporary
// directory and hand-built records for the states Save never writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <msgpack.hpp>
#include <numeric>
#include <random>

#include "accum/aggregator.h"
#include "accum/state_codec.h"
#include "accum_fixtures.h"
#include "compress/gzip.h"
#include "compress/gzip_stream.h"
#include "core/byte_stream.h"
#include "core/step_guard_clock.h"
#include "metric/telemetry_msgpack.h"
#include "support/manual_clock.h"

namespace plx::accum {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;
using testing::Obs;
using testing::Pt;
using testing::SecondClock;
using ::testing::StartsWith;
using testing::TempDir;

using Packer = msgpack::packer<msgpack::sbuffer>;
using PackFn = std::function<void(Packer&)>;

// 100000 is 40 seconds past a whole minute (99960), so tests that cut at kNow - kNow % 60 leave
// the latest 40 seconds of samples unflushed. kNow - 100 is 99900, itself a whole minute.
constexpr uint32_t kNow = 100000;

// Finish must come before the return, since it writes the buffered rest and the gzip trailer into
// `out`. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::string Gzip(std::string_view raw) {
  std::string out;
  core::StringWriter sink(&out);
  compress::GzipWriter gz(&sink);
  gz.write(raw.data(), raw.size());
  EXPECT_TRUE(gz.Finish().ok());
  return out;
}

// Tests compare these bytes directly, with a file written by SaveFile or with an earlier save, so
// they rely on an unchanged accumulator saving to identical bytes.
std::string SaveToString(const Aggregator& agg) {
  std::string out;
  core::StringWriter w(&out);
  EXPECT_TRUE(agg.Save(w).ok());
  return out;
}

// Hands the error back instead of checking it, so that one helper serves both the tests that want
// a load to succeed and those that compare the refusal text.
core::Error LoadBytes(Aggregator& agg, std::string_view bytes) {
  core::BytesReader r(bytes);
  return agg.Load(r);
}

// A file that cannot be opened reads as an empty string, so a caller has to compare the result
// with content it expects.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The length goes out ahead of the body and counts bytes, so the view needs no terminating null.
void PackText(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// A table's key is itself a map, not a string. The caller has to pack exactly one value right
// after it, and the enclosing map's count covers such pairs, not single items.
void PackKey(Packer& pk, uint64_t host, std::string_view name) {
  pk.pack_map(2);
  PackText(pk, "Host");
  pk.pack_uint64(host);
  PackText(pk, "Name");
  PackText(pk, name);
}

PackFn EmptyTable() {
  return [](Packer& pk) { pk.pack_map(0); };
}

// Takes 64 bits on purpose: the load error cases pass 1 << 32 here to get a LastFlush that no
// 32-bit second can hold.
PackFn Second(uint64_t s) {
  return [s](Packer& pk) { pk.pack_uint64(s); };
}

// A state record with the given fields, in the given order, gzip-compressed.
struct Field {
  std::string name;
  // Record calls this for each field it is given, and calling an empty std::function throws. An
  // empty one is therefore only meaningful in the `replace` list of EmptyState, and only for a
  // name that is among the seven.
  PackFn pack;
};
// Fields are a vector, not a map, so both their order and a repeated name reach the record as
// given. The duplicate-field case depends on that.
std::string Record(const std::vector<Field>& fields) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  // The count precedes the entries in msgpack, so it is taken from the list after all
  // replacements. Leaving out one of seven fields gives a well-formed map of six, not a truncated
  // map of seven.
  pk.pack_map(static_cast<uint32_t>(fields.size()));
  for (const Field& f : fields) {
    PackText(pk, f.name);
    f.pack(pk);
  }
  return Gzip(std::string_view(buf.data(), buf.size()));
}

// The seven fields of an empty state with LastFlush `lastFlush`, with `replace` swapped
// in by name (a field with an empty pack function is left out).
std::vector<Field> EmptyState(uint64_t lastFlush, std::vector<Field> replace = {}) {
  std::vector<Field> fields = {{"Metrics", EmptyTable()},
                               {"Counters", EmptyTable()},
                               {"Derivatives", EmptyTable()},
                               {"LastSeen", EmptyTable()},
                               {"LastFlushed", EmptyTable()},
                               {"LastFlush", Second(lastFlush)},
                               {"SeenDelayed", [](Packer& pk) { pk.pack_false(); }}};
  for (const Field& r : replace) {
    // A replaced field keeps its place among the seven, whatever its position in `replace`. A test
    // that lists Derivatives last still gets it packed third, before LastSeen.
    auto it = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return f.name == r.name; });
    // A name that is not among the seven goes to the end of the record, which is how a test adds
    // an unknown field.
    if (it == fields.end()) {
      fields.push_back(r);
    } else if (r.pack) {
      it->pack = r.pack;
    } else {
      fields.erase(it);
    }
  }
  return fields;
}

// An accumulator holding one key of every kind, some of them flushed once.
class StateFileTest : public ::testing::Test {
 protected:
  // The clock has to be constructed first, because agg_ is built from it. The member declarations
  // below keep that order.
  StateFileTest() : agg_(clock_.Clock()) {
    agg_.SetDelayed({"aws."});
    // The samples are added and cut with the clock at 99900, then it moves on to 100000, so the
    // saved state is 100 seconds old when a test loads it.
    clock_.Set(kNow - 100);
    // Timestamps fall on both sides of the cut at 99900. For the count key, 3 at 99870 is flushed
    // by the snapshot below while 4 at 99935 stays pending, so the state holds flushed totals and
    // unflushed points together.
    agg_.Add(
        std::vector{Obs(1, "gauge", 5, 'g', kNow - 130), Obs(1, "gauge", 6, 'g', kNow - 70),
                    Obs(2, "count", 3, 'c', kNow - 130), Obs(2, "count", 4, 'c', kNow - 65),
                    Obs(3, "deriv", 10, 'd', kNow - 131), Obs(3, "deriv", 30, 'd', kNow - 129),
                    Obs(3, "deriv", 90, 'd', kNow - 66), Obs(4, "aws.late", 1, 'g', kNow - 135)},
        7);
    // 99900: flushes the interval that began at 99840, holds back the delayed key.
    snapshotAt_ = core::Ts(kNow - 100).Floor(60);
    EXPECT_EQ(agg_.Snapshot(snapshotAt_).size(), 1u);
    clock_.Set(kNow);
  }

  // The key counts are compared first, so a key that only one side holds shows up even though the
  // loop looks at four fixed keys. An ASSERT in here ends only this helper: the calling test
  // carries on.
  void ExpectSameState(const Aggregator& a, const Aggregator& b) {
    EXPECT_EQ(a.KeyCount(), b.KeyCount());
    EXPECT_EQ(a.LastFlush(), b.LastFlush());
    EXPECT_EQ(a.SeenDelayed(), b.SeenDelayed());
    for (const auto& key :
         {Key(1, "gauge"), Key(2, "count"), Key(3, "deriv"), Key(4, "aws.late")}) {
      ASSERT_NE(a.Metric(key), nullptr) << key.Name;
      ASSERT_NE(b.Metric(key), nullptr) << key.Name;
      EXPECT_EQ(*a.Metric(key), *b.Metric(key)) << key.Name;
      // Whether the pointers are null is compared on its own, and the values only when both exist.
      // A missing counter is then reported as a failure rather than dereferenced.
      EXPECT_EQ(a.CounterOf(key) != nullptr, b.CounterOf(key) != nullptr) << key.Name;
      if (a.CounterOf(key) && b.CounterOf(key)) {
        EXPECT_EQ(*a.CounterOf(key), *b.CounterOf(key));
      }
      EXPECT_EQ(a.DeriverOf(key) != nullptr, b.DeriverOf(key) != nullptr) << key.Name;
      if (a.DeriverOf(key) && b.DeriverOf(key)) {
        EXPECT_EQ(*a.DeriverOf(key), *b.DeriverOf(key));
      }
      EXPECT_EQ(a.LastSeen(key), b.LastSeen(key)) << key.Name;
      EXPECT_EQ(a.LastFlushed(key), b.LastFlushed(key)) << key.Name;
    }
  }

  // Declared before agg_ because members are initialised in declaration order and agg_ takes its
  // clock from this one.
  SecondClock clock_;
  Aggregator agg_;
  core::Ts snapshotAt_;
  TempDir dir_;
};

TEST_F(StateFileTest, SaveThenLoadRestoresEveryField) {
  // These two checks make sure the state differs from a new accumulator's. Otherwise a load that
  // dropped SeenDelayed or LastFlushed could still compare equal.
  ASSERT_TRUE(agg_.SeenDelayed());
  ASSERT_NE(agg_.LastFlushed(Key(2, "count")), std::nullopt);
  const std::string path = dir_.File("aggregator.dat");
  ASSERT_TRUE(agg_.SaveFile(path).ok());

  Aggregator loaded(clock_.Clock());
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  core::FdReader reader(fd);
  // The result is kept and checked only after the descriptor is closed, since a failing ASSERT
  // returns at once and would leave it open.
  core::Error err = loaded.Load(reader);
  ::close(fd);
  ASSERT_TRUE(err.ok()) << err.message();
  ExpectSameState(agg_, loaded);

  // Both go on alike: the same samples give the same matrices.
  loaded.SetDelayed({"aws."});
  // The delayed prefixes had to be set on the loaded accumulator by hand: they are not among the
  // fields of the record. Without the same prefixes the two could treat aws.late differently in
  // the snapshots that follow.
  for (Aggregator* a : {&agg_, &loaded}) {
    a->Add(std::vector{Obs(1, "gauge", 8, 'g', kNow - 5), Obs(2, "count", 1, 'c', kNow - 64),
                       Obs(3, "deriv", 150, 'd', kNow - 60)},
           7);
  }
  // The cut is at 99960. The new count at 99936 and deriv at 99940 lie before it, and the new
  // gauge at 99995 lies after it and stays pending in both.
  auto want = agg_.Snapshot(core::Ts(kNow - kNow % 60));
  auto got = loaded.Snapshot(core::Ts(kNow - kNow % 60));
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i].Values(), got[i].Values());
  // Two empty results would satisfy the size check and the loop above, so the test also demands
  // some output.
  ASSERT_FALSE(got.empty());
  // The first point was restored from the file and the second was added after the load, so one
  // series joins both. The 3 at 99870 is absent because it was flushed before the save.
  EXPECT_THAT(got[0].Values().at(Key(2, "count")), ElementsAre(Pt(4, kNow - 65), Pt(1, kNow - 64)));
}

TEST_F(StateFileTest, LargeStateCrossesEveryBufferBoundary) {
  Aggregator big(clock_.Clock());
  std::vector<metric::Observation> batch;
  // 3000 keys with 60 points each make 180000 points, at seconds 99941 to 100000. The long names
  // and varying values keep the compressed size up.
  for (uint32_t k = 0; k < 3000; ++k) {
    for (uint32_t s = 0; s < 60; ++s) {
      batch.push_back(Obs(k + 1, "metric.with.a.longer.name." + std::to_string(k), k + s * 0.5, 'c',
                          kNow - 59 + s));
    }
  }
  big.Add(batch, 7);
  std::string bytes = SaveToString(big);
  // Guards the point of the test: if the state shrank below this size, the load below would no
  // longer cross the buffer boundaries.
  EXPECT_GT(bytes.size(), 256u * 1024);  // more than one compressor buffer

  Aggregator loaded(clock_.Clock());
  // Cuts at 99900, before the oldest sample at 99941, so the points are still pending when the
  // state is saved a second time. The load uses that second save, not the one whose size was
  // checked.
  big.Snapshot(core::Ts(kNow - kNow % 60 - 60));
  bytes = SaveToString(big);
  core::Error err = LoadBytes(loaded, bytes);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(loaded.KeyCount(), 3000u);
  // The first, one middle and the last key, so that an error which starts partway through the
  // tables or drops their end is noticed.
  for (uint32_t k : {0u, 1234u, 2999u}) {
    const auto key = Key(k + 1, "metric.with.a.longer.name." + std::to_string(k));
    EXPECT_EQ(*loaded.Metric(key), *big.Metric(key));
    EXPECT_EQ(*loaded.CounterOf(key), *big.CounterOf(key));
  }
}

// A state large enough to be compressed in many pieces is still one gzip member: the
// streaming reader, which stops at the end of the first member and checks its trailer,
// gets the whole record, the same as the whole-buffer decompressor.
TEST_F(StateFileTest, ALargeStateIsOneMemberForEveryReader) {
  Aggregator big(clock_.Clock());
  std::vector<metric::Observation> batch;
  // 20000 distinct names spread over 97 hosts, with 20 points each, make 400000 points. Hosts
  // repeat, so it is the name that tells these keys apart.
  for (uint32_t k = 0; k < 20000; ++k) {
    for (uint32_t s = 0; s < 20; ++s) {
      batch.push_back(
          Obs(k % 97 + 1, "a.metric.name." + std::to_string(k), k + s, 'g', kNow - 20 + s));
    }
  }
  big.Add(batch, 7);
  const std::string saved = SaveToString(big);
  core::Result<std::string> whole = compress::Gunzip(saved);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  // Checks the uncompressed size against 8 MiB, since that is what decides into how many pieces
  // the writer splits the record.
  ASSERT_GT(whole.value().size(), size_t{8} << 20);  // many compression chunks

  core::BytesReader in(saved);
  compress::GzipReader streaming(&in);
  // The 64 KiB buffer is far smaller than the record, so the reader has to carry its state across
  // many calls.
  std::string record, buf(1 << 16, '\0');
  for (;;) {
    core::Result<size_t> n = streaming.Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().message();
    // Zero bytes without an error marks the end of the member. A member that ended too early would
    // therefore give a short record here and fail the comparison below.
    if (n.value() == 0) break;
    record.append(buf.data(), n.value());
  }
  EXPECT_EQ(record, whole.value());

  // Compressed as one stream, as earlier agents wrote it, it loads the same state.
  Aggregator loaded(clock_.Clock());
  core::Error err = LoadBytes(loaded, Gzip(record));
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(loaded.KeyCount(), 20000u);
  for (uint32_t k : {0u, 7777u, 19999u}) {
    const auto key = Key(k % 97 + 1, "a.metric.name." + std::to_string(k));
    ASSERT_NE(loaded.Metric(key), nullptr) << k;
    EXPECT_EQ(*loaded.Metric(key), *big.Metric(key)) << k;
    EXPECT_EQ(loaded.LastSeen(key), big.LastSeen(key)) << k;
  }
}

// The state file is a plain gzip member: whatever gunzips it gets the record, and the
// record loads however it was compressed (by an older agent at another level, by the
// whole-buffer compressor, by zlib alone).
TEST_F(StateFileTest, TheRecordLoadsWhateverCompressedIt) {
  const std::string saved = SaveToString(agg_);
  core::Result<std::string> record = compress::Gunzip(saved);
  ASSERT_TRUE(record.ok()) << record.error().message();
  ASSERT_EQ(static_cast<unsigned char>(record.value()[0]), 0x87u);  // a map of seven fields

  // Compresses the same record bytes each time, so the cases differ only in how they were
  // compressed and not in the order or form of the entries.
  auto zlibAt = [&](int level) {
    std::string out;
    core::StringWriter sink(&out);
    compress::GzipWriter gz(&sink, level);
    gz.write(record.value().data(), record.value().size());
    EXPECT_TRUE(gz.Finish().ok());
    return out;
  };
  struct Case {
    std::string what;
    std::string bytes;
  } cases[] = {
      {"as saved", saved},
      {"zlib, default level", zlibAt(compress::kDefaultLevel)},
      {"zlib, level 9", zlibAt(9)},
      {"zlib, Huffman only", zlibAt(compress::kHuffmanOnlyLevel)},
      {"whole buffer, default level", compress::Gzip(record.value(), -1).value()},
      {"whole buffer, level 1", compress::Gzip(record.value(), 1).value()},
  };
  // A new accumulator for each case, so nothing from an earlier load can hide a field that the
  // current one missed.
  for (const Case& c : cases) {
    Aggregator loaded(clock_.Clock());
    core::Error err = LoadBytes(loaded, c.bytes);
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.message();
    ExpectSameState(agg_, loaded);
    // Saved again, the same entries (in an order of the loaded table's own).
    EXPECT_EQ(compress::Gunzip(SaveToString(loaded)).value().size(), record.value().size())
        << c.what;
  }
}

// Save lists every table in one order; the reader takes advantage of it but must not
// depend on it. Tables listing their keys in other orders, tables holding a sparse share
// of the keys, and keys that only a later table names all load the same state.
TEST_F(StateFileTest, TablesListingKeysInAnyOrderLoadTheSameState) {
  // Keys are numbered 0 to 999. The numbers 1000 and 1001 are used further down for the two keys
  // that only Derivatives names.
  constexpr uint32_t kKeys = 1000;
  std::vector<uint32_t> natural(kKeys);
  std::iota(natural.begin(), natural.end(), 0u);
  auto nameOf = [](uint32_t k) { return "metric." + std::to_string(k); };
  auto table = [&](std::vector<uint32_t> order, auto packValue) {
    // Everything is captured by copy because the returned function runs later, inside Record, when
    // the arguments of this call are gone.
    return [order, packValue, nameOf](Packer& pk) {
      pk.pack_map(static_cast<uint32_t>(order.size()));
      for (uint32_t k : order) {
        // The host is derived from k as 1 + k % 7, and the lookups below repeat the formula. Both
        // have to change together or no key will be found.
        PackKey(pk, 1 + k % 7, nameOf(k));
        packValue(pk, k);
      }
    };
  };
  auto everyNth = [](std::vector<uint32_t> order, uint32_t n) {
    // Filters without reordering, so the sparse table still follows the order under test. With n =
    // 97 it keeps 0, 97, 194 and so on up to 970: 11 of the 1000 keys.
    std::erase_if(order, [n](uint32_t k) { return k % n != 0; });
    return order;
  };
  std::vector<uint32_t> reversed(natural.rbegin(), natural.rend());
  std::vector<uint32_t> shuffled = natural;
  // A fixed seed, so that a failing order comes up again on the next run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  std::vector<uint32_t> rotated = natural;
  // Starts at key 500, runs to 999 and then wraps to 0 to 499: ascending except for one jump back
  // in the middle.
  std::rotate(rotated.begin(), rotated.begin() + kKeys / 2, rotated.end());

  struct Case {
    std::string what;
    // Metrics keeps the natural order in each case, so what varies is how the later tables line up
    // with the keys Metrics has introduced.
    std::vector<uint32_t> order;  // of every table after Metrics
  } cases[] = {{"as Save writes", natural},
               {"reversed", reversed},
               {"shuffled", shuffled},
               {"rotated", rotated}};
  for (const Case& c : cases) {
    auto fields = EmptyState(
        kNow,
        {{"Metrics", table(natural,
                           [&](Packer& pk, uint32_t k) {
                             metric::ObservationVector v(1 + k % 7, nameOf(k), 'g');
                             // The value k + 1 differs for each key, so a series attached to the
                             // wrong key fails the point check below.
                             v.AddDataPoint(k + 1, core::Ts(kNow - 10));
                             metric::PackVector(pk, v);
                           })},
         // Gaps of 97 keys between counters, beyond any short look-ahead.
         {"Counters",
          table(everyNth(c.order, 97),
                [](Packer& pk, uint32_t k) { metric::PackCounter(pk, metric::Counter(k)); })},
         {"LastSeen",
          table(c.order, [](Packer& pk, uint32_t k) { pk.pack_uint32(kNow - k % 100); })},
         {"LastFlushed", table(c.order, [](Packer& pk, uint32_t k) { pk.pack_uint32(k); })},
         // Keys only this table names.
         {"Derivatives", [&](Packer& pk) {
            pk.pack_map(2);
            // Numbers beyond those in Metrics. The table keeps its usual place in the record, so
            // these keys first appear between Counters and LastSeen.
            for (uint32_t k : {kKeys, kKeys + 1}) {
              PackKey(pk, 1 + k % 7, nameOf(k));
              metric::PackDeriver(pk, metric::Deriver{static_cast<double>(k), core::Ts(kNow - 5)});
            }
          }}});
    Aggregator agg(clock_.Clock());
    core::Error err = LoadBytes(agg, Record(fields));
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.message();
    // The 1000 keys of Metrics plus the two from Derivatives. A higher number would mean that a
    // key listed in several tables was taken for a new one.
    ASSERT_EQ(agg.KeyCount(), kKeys + 2) << c.what;
    for (uint32_t k = 0; k < kKeys; ++k) {
      const auto key = Key(1 + k % 7, nameOf(k));
      ASSERT_NE(agg.Metric(key), nullptr) << c.what << " " << k;
      ASSERT_THAT(agg.Metric(key)->GetPoints(), ElementsAre(Pt(k + 1, kNow - 10)));
      ASSERT_EQ(agg.LastSeen(key), core::Ts(kNow - k % 100)) << c.what << " " << k;
      // For key 0 the stored second is 0, which must load as a value that is present and not as an
      // absent one.
      ASSERT_EQ(agg.LastFlushed(key), core::Ts(k)) << c.what << " " << k;
      if (k % 97 == 0) {
        ASSERT_NE(agg.CounterOf(key), nullptr) << c.what << " " << k;
        ASSERT_EQ(agg.CounterOf(key)->Value(), k);
      } else {
        // Checks the gaps too: a counter given to a neighbouring key would leave the wrong keys
        // with one.
        ASSERT_EQ(agg.CounterOf(key), nullptr) << c.what << " " << k;
      }
      ASSERT_EQ(agg.DeriverOf(key), nullptr);
    }
    for (uint32_t k : {kKeys, kKeys + 1}) {
      const auto key = Key(1 + k % 7, nameOf(k));
      ASSERT_NE(agg.DeriverOf(key), nullptr) << c.what;
      EXPECT_EQ(agg.DeriverOf(key)->PrevVal, k);
      EXPECT_EQ(agg.Metric(key), nullptr);
      EXPECT_EQ(agg.LastSeen(key), core::Ts(kNow));  // none on file: LastFlush
    }
  }
}

// The reader decodes the writer's own forms of a table's values straight from the bytes
// and leaves every other form to the general reader: both must give the same state, and
// a value the general reader refuses is still refused, with its error.
TEST_F(StateFileTest, ValuesInAnyFormLoadAsInTheWritersForm) {
  const std::string longName(40, 'n');  // a name longer than the shortest text form
  auto series = [](uint64_t host, std::string name, uint8_t type,
                   std::vector<metric::DataPoint> pts) {
    metric::ObservationVector v(host, std::move(name), type);
    for (const auto& p : pts) v.AddDataPoint(p.Value, p.Timestamp);
    return v;
  };
  // The vector is copied into the function, which is stored in the case table and runs only when
  // the record is built.
  auto writerForm = [](metric::ObservationVector v) {
    return [v](Packer& pk) { metric::PackVector(pk, v); };
  };
  std::vector<metric::DataPoint> many;
  // 300 points at seconds 99600 to 99899, one for each second, which keeps the timestamps
  // ascending.
  for (uint32_t i = 0; i < 300; ++i) many.push_back(Pt(i + 0.5, kNow - 400 + i));
  // Members reordered, an unknown one, integral and 32-bit floats, wide integers.
  auto otherForm = [](Packer& pk) {
    // Private, with the points, comes before Public, so the points are read before host, name and
    // type are known. Extra sits between them and has to be skipped without losing the place.
    pk.pack_map(3);
    pk.pack("Private");
    pk.pack_map(1);
    pk.pack("Points");
    pk.pack_array(2);
    pk.pack_map(2);
    pk.pack("Timestamp");
    // The pack_fix calls force the named width instead of the shortest one. For the host below,
    // the value 1 takes eight bytes where one would do.
    pk.pack_fix_uint32(kNow - 20);
    pk.pack("Value");
    pk.pack_uint64(4);
    pk.pack_map(2);
    pk.pack("Value");
    // 2.5 is exact as a 32-bit float, so widening it to a double gives exactly the value in the
    // expected series.
    pk.pack_float(2.5f);
    pk.pack("Timestamp");
    pk.pack_fix_uint64(kNow - 10);
    pk.pack("Extra");
    pk.pack_nil();
    pk.pack("Public");
    pk.pack_map(3);
    pk.pack("Type");
    pk.pack_fix_uint8('g');
    pk.pack("Name");
    pk.pack("s");
    pk.pack("Host");
    pk.pack_fix_uint64(1);
  };

  struct Case {
    std::string what;
    // This is the name in the table's key, which need not match the one inside the vector. In the
    // case with host 9 and name "t", the entry is found under host 1 and name "s", and the vector
    // keeps its own host and name.
    std::string name;  // of the key
    PackFn value;
    metric::ObservationVector want;
    // Empty means the value must load and equal `want`. Otherwise `want` is not looked at.
    std::string error;  // the start of the error text, when the value is refused
  } cases[] = {
      {"writer's form", "s", writerForm(series(1, "s", 'c', {Pt(1, kNow - 3), Pt(-2, kNow - 2)})),
       series(1, "s", 'c', {Pt(1, kNow - 3), Pt(-2, kNow - 2)}), ""},
      {"no points", "s", writerForm(series(1, "s", 'g', {})), series(1, "s", 'g', {}), ""},
      {"long name", longName, writerForm(series(1, longName, 'g', {Pt(3, kNow)})),
       series(1, longName, 'g', {Pt(3, kNow)}), ""},
      {"more points than one look takes", "s", writerForm(series(1, "s", 'g', many)),
       series(1, "s", 'g', many), ""},
      {"host and name of its own", "s", writerForm(series(9, "t", 'g', {Pt(3, kNow)})),
       series(9, "t", 'g', {Pt(3, kNow)}), ""},
      {"other forms", "s", otherForm, series(1, "s", 'g', {Pt(4, kNow - 20), Pt(2.5, kNow - 10)}),
       ""},
      {"seconds not ascending",
       "s",
       [](Packer& pk) {
         pk.pack_map(2);
         pk.pack("Public");
         pk.pack_map(3);
         pk.pack("Host");
         pk.pack_uint64(1);
         pk.pack("Name");
         pk.pack("s");
         pk.pack("Type");
         pk.pack_uint8('g');
         pk.pack("Private");
         pk.pack_map(1);
         pk.pack("Points");
         pk.pack_array(2);
         // Both points carry second 99995. Equal seconds are refused just as descending ones would
         // be: each point has to be later than the one before.
         for (uint32_t ts : {kNow - 5, kNow - 5}) {
           pk.pack_map(2);
           pk.pack("Value");
           pk.pack_double(1.5);
           pk.pack("Timestamp");
           pk.pack_uint32(ts);
         }
       },
       {},
       "state record: Metrics: "},
  };
  for (const Case& c : cases) {
    // Capturing the case by reference is fine here because the function runs inside the same
    // iteration, when Record builds the bytes.
    auto fields = EmptyState(kNow, {{"Metrics", [&](Packer& pk) {
                                       pk.pack_map(1);
                                       PackKey(pk, 1, c.name);
                                       c.value(pk);
                                     }}});
    Aggregator agg(clock_.Clock());
    core::Error err = LoadBytes(agg, Record(fields));
    if (!c.error.empty()) {
      EXPECT_THAT(err.message(), StartsWith(c.error)) << c.what;
      // The refusal comes after the key has been decoded, so this also checks that no half-loaded
      // key stays behind.
      EXPECT_EQ(agg.KeyCount(), 0u) << c.what;
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.message();
    const metric::ObservationVector* got = agg.Metric(Key(1, c.name));
    ASSERT_NE(got, nullptr) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }

  // Counters and rate states, with and without a rate state, in other forms.
  const metric::Deriver d{7.5, core::Ts(kNow - 4)};
  // Each case fills Counters and Derivatives for the same key. The table entry in Derivatives and
  // the rate state inside the counter are separate: in two of the cases the former is set while
  // the latter is missing.
  struct StateCase {
    std::string what;
    PackFn counter, deriver;
    metric::Counter wantCounter;
  } states[] = {
      {"writer's form", [&](Packer& pk) { metric::PackCounter(pk, metric::Counter(12.25, d)); },
       [&](Packer& pk) { metric::PackDeriver(pk, d); }, metric::Counter(12.25, d)},
      {"no rate state", [](Packer& pk) { metric::PackCounter(pk, metric::Counter(-3)); },
       [&](Packer& pk) { metric::PackDeriver(pk, d); }, metric::Counter(-3)},
      {"other forms",
       [](Packer& pk) {
         pk.pack_map(1);
         pk.pack("Private");
         pk.pack_map(2);
         pk.pack("Deriver");
         // A nil Deriver must load as having no rate state. The expected counter is the same
         // Counter(-3) as in the case before, here given as an integer and after the Deriver
         // member.
         pk.pack_nil();
         pk.pack("Counter");
         pk.pack_int64(-3);
       },
       [](Packer& pk) {
         pk.pack_map(1);
         pk.pack("Private");
         pk.pack_map(2);
         pk.pack("PrevTs");
         pk.pack_fix_uint64(kNow - 4);
         pk.pack("PrevVal");
         // Again a value that is exact in 32 bits, so the result can be compared with the 7.5 in
         // `d` for equality.
         pk.pack_float(7.5f);
       },
       metric::Counter(-3)},
  };
  for (const StateCase& c : states) {
    // Wraps a single value into a table holding it under host 1 and name "k". The value function
    // is copied at both levels, as the wrapper outlives this call.
    auto one = [](PackFn value) {
      return [value](Packer& pk) {
        pk.pack_map(1);
        PackKey(pk, 1, "k");
        value(pk);
      };
    };
    Aggregator agg(clock_.Clock());
    core::Error err = LoadBytes(
        agg,
        Record(EmptyState(kNow, {{"Counters", one(c.counter)}, {"Derivatives", one(c.deriver)}})));
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.message();
    ASSERT_NE(agg.CounterOf(Key(1, "k")), nullptr) << c.what;
    EXPECT_EQ(*agg.CounterOf(Key(1, "k")), c.wantCounter) << c.what;
    ASSERT_NE(agg.DeriverOf(Key(1, "k")), nullptr) << c.what;
    EXPECT_EQ(*agg.DeriverOf(Key(1, "k")), d) << c.what;
  }
}

// An agent stopped within its first minute saves LastFlush 0. Its counts must survive a
// quick restart; a state whose newest Add is too old is still refused.
TEST_F(StateFileTest, NeverFlushedStateIsAgedByItsNewestAdd) {
  // The Add happens with the clock at kNow, while its samples are stamped two and three seconds
  // earlier. That gap lets the cases below tell which of the two times the age is counted from.
  Aggregator unflushed(clock_.Clock());
  const std::vector<metric::Observation> batch = {Obs(7, "requests", 5, 'c', kNow - 3),
                                                  Obs(7, "requests", 2, 'c', kNow - 2)};
  unflushed.Add(batch, 7);
  ASSERT_EQ(unflushed.LastFlush(), core::Ts());
  const std::string bytes = SaveToString(unflushed);

  struct Case {
    // Seconds from the Add to the load, negative when the clock has gone back. 720 is still
    // accepted and 721 is refused as 12m1s, so the age runs from the time of the Add: counted from
    // the newest sample, at kNow - 2, 720 would already be 722.
    int64_t loadedAfter;
    std::string error;
  } cases[] = {
      {0, ""}, {720, ""}, {721, "LastFlush is too old 12m1s"}, {-5, "LastFlush in the future 5s"}};
  for (const Case& c : cases) {
    // The bytes were saved before the loop, so moving the clock changes only the moment of
    // loading.
    clock_.Set(static_cast<uint32_t>(kNow + c.loadedAfter));
    Aggregator loaded(clock_.Clock());
    EXPECT_EQ(LoadBytes(loaded, bytes).message(), c.error) << c.loadedAfter;
    if (!c.error.empty()) continue;
    const auto key = Key(7, "requests");
    ASSERT_NE(loaded.CounterOf(key), nullptr) << c.loadedAfter;
    EXPECT_EQ(*loaded.CounterOf(key), *unflushed.CounterOf(key));
    EXPECT_EQ(*loaded.Metric(key), *unflushed.Metric(key));
    // The newest Add serves only to judge the age. LastFlush itself stays zero, so the restored
    // accumulator still counts as never flushed.
    EXPECT_EQ(loaded.LastFlush(), core::Ts());
  }
  clock_.Set(kNow);
}

TEST_F(StateFileTest, SaveFileReplacesTheFileAtomically) {
  const std::string path = dir_.File("aggregator.dat");
  const std::string target = dir_.File("elsewhere");
  { std::ofstream(target) << "must stay"; }
  // Makes the state file's path a link to another file. A save that opened the path and wrote
  // through it would overwrite the target instead.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

  ASSERT_TRUE(agg_.SaveFile(path).ok());
  // The link itself was replaced; what it pointed at is untouched.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFile(target), "must stay");
  EXPECT_EQ(ReadFile(path), SaveToString(agg_));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            2);

  // SaveFile does not create a missing parent directory. The error starts with the step that
  // failed.
  EXPECT_THAT(agg_.SaveFile(dir_.File("missing/aggregator.dat")).message(), StartsWith("open: "));
}

// Accepts writes up to a total of `budget_` bytes, like a disk filling up. A write that does not
// fit fails as a whole and takes nothing from the budget.
class FailingWriter final : public core::ByteWriter {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  core::Error Write(const char*, size_t n) override {
    if (n > budget_) return core::Error("write: No space left on device");
    budget_ -= n;
    return {};
  }

 private:
  size_t budget_;
};

TEST_F(StateFileTest, SaveReturnsTheWriterError) {
  // Ten bytes are less than a whole state file needs, so some write has to fail. The text must
  // come back from Save exactly as the writer gave it.
  FailingWriter w(10);
  EXPECT_EQ(agg_.Save(w).message(), "write: No space left on device");
}

TEST_F(StateFileTest, LoadAcceptsStatesUpTo720SecondsOld) {
  // Both ends of the accepted range and a neighbour of each. The first refused age, 721, is among
  // the load error cases.
  for (uint32_t age : {0u, 1u, 719u, 720u}) {
    Aggregator agg(clock_.Clock());
    core::Error err = LoadBytes(agg, Record(EmptyState(kNow - age)));
    EXPECT_TRUE(err.ok()) << age << ": " << err.message();
    EXPECT_EQ(agg.LastFlush(), core::Ts(kNow - age));
  }
}

// The saving run's clock was ahead of the host's (catching up after the host's clock was
// set back), so its LastFlush lies ahead of the new run's host clock. The process clock
// follows on from there, within its lead limit, so the state resumes and no minute up to
// LastFlush is cut twice; a clock that cannot run ahead refuses the state as before.
TEST_F(StateFileTest, AStateFromAClockRunningAheadResumesWhereItLeftOff) {
  // 600 seconds ahead is the most the guarded clock follows; at 601 the load is refused. The plain
  // clock refuses even 120, which shows that the acceptance comes from the clock and not from a
  // laxer rule in Load.
  struct Case {
    uint32_t ahead;
    bool guarded;
    std::string error;
  } cases[] = {
      {120, true, ""},
      {600, true, ""},
      {601, true, "LastFlush in the future 10m1s"},
      {120, false, "LastFlush in the future 2m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ahead << (c.guarded ? " guarded" : " plain"));
    const std::chrono::system_clock::time_point now{std::chrono::seconds(kNow)};
    test_support::ManualClock host(now);
    core::StepGuardClock guarded(host);
    // The cast gives both branches a common type, since the two clocks are different classes and
    // the conditional operator needs one reference type.
    core::Clock& clock = c.guarded ? static_cast<core::Clock&>(guarded) : host;
    Aggregator agg(clock);
    core::Error err = LoadBytes(agg, Record(EmptyState(kNow + c.ahead)));
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(agg.LastFlush(), core::Ts(kNow + c.ahead));
      // The host clock is never moved in this test, so the guarded clock can only have reached
      // this time because the load took it forward.
      EXPECT_GE(clock.NowTs().sec, kNow + c.ahead);
    }
  }
}

TEST_F(StateFileTest, LoadErrorsLeaveTheAccumulatorUnchanged) {
  // The reference for the whole table: after each failed load the accumulator must save to these
  // same bytes.
  const std::string good = SaveToString(agg_);
  std::string badCrc = good;
  // The gzip trailer is eight bytes, four of CRC and then four of length, so size() - 6 is the
  // third CRC byte. XOR with a nonzero value is certain to change it, and the compressed data
  // stays intact.
  badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC of the trailer
  msgpack::sbuffer raw;
  // A header that announces seven entries with nothing after it, for the truncated record case.
  Packer(raw).pack_map(7);

  // The expected ages follow from kNow. 721 seconds read 12m1s and 3723 read 1h2m3s. A record
  // without LastFlush is aged from second zero, and 100000 seconds are 27h46m40s.
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"future", Record(EmptyState(kNow + 5)), "LastFlush in the future 5s"},
      {"too old", Record(EmptyState(kNow - 721)), "LastFlush is too old 12m1s"},
      {"much too old", Record(EmptyState(kNow - 3723)), "LastFlush is too old 1h2m3s"},
      {"no LastFlush", Record(EmptyState(0, {{"LastFlush", nullptr}})),
       "LastFlush is too old 27h46m40s"},
      {"no Metrics", Record(EmptyState(kNow, {{"Metrics", nullptr}})), "invalid state"},
      {"no Counters", Record(EmptyState(kNow, {{"Counters", nullptr}})), "invalid state"},
      {"no Derivatives", Record(EmptyState(kNow, {{"Derivatives", nullptr}})), "invalid state"},
      {"LastFlush text",
       Record(EmptyState(kNow, {{"LastFlush", [](Packer& pk) { pk.pack("x"); }}})),
       "state record: LastFlush: not an unsigned 32-bit second"},
      {"LastFlush 2^32", Record(EmptyState(kNow, {{"LastFlush", Second(1ull << 32)}})),
       "state record: LastFlush: not an unsigned 32-bit second"},
      {"SeenDelayed int", Record(EmptyState(kNow, {{"SeenDelayed", Second(1)}})),
       "state record: SeenDelayed: not a boolean"},
      {"Metrics array",
       Record(EmptyState(kNow, {{"Metrics", [](Packer& pk) { pk.pack_array(0); }}})),
       "state record: expected a map"},
      {"key not a record",
       Record(EmptyState(kNow, {{"LastSeen",
                                 [](Packer& pk) {
                                   pk.pack_map(1);
                                   pk.pack("k");
                                   pk.pack_uint32(kNow);
                                 }}})),
       "state record: LastSeen: key: not a record"},
      {"key without Name",
       Record(EmptyState(kNow, {{"LastSeen",
                                 [](Packer& pk) {
                                   pk.pack_map(1);
                                   // This inner map is the key, with Host alone. The integer
                                   // packed last is the entry's value, so the record is well
                                   // formed apart from the missing Name.
                                   pk.pack_map(1);
                                   pk.pack("Host");
                                   pk.pack_uint64(1);
                                   pk.pack_uint32(kNow);
                                 }}})),
       "state record: LastSeen: key: missing field: Name"},
      {"LastSeen negative",
       Record(EmptyState(kNow, {{"LastSeen",
                                 [](Packer& pk) {
                                   pk.pack_map(1);
                                   PackKey(pk, 1, "a");
                                   pk.pack_int32(-5);
                                 }}})),
       "state record: LastSeen: not an unsigned 32-bit second"},
      {"table count far beyond its entries",
       Record(EmptyState(kNow, {{"Metrics",
                                 [](Packer& pk) {
                                   // Announces 4294967295 entries and supplies one key without a
                                   // value. The load has to end with an error for this table when
                                   // the entries do not follow.
                                   pk.pack_map(0xffffffffu);
                                   PackKey(pk, 1, "a");
                                 }}})),
       "state record: Metrics: ..."},
      {"vector not a record",
       Record(EmptyState(kNow, {{"Metrics",
                                 [](Packer& pk) {
                                   pk.pack_map(1);
                                   PackKey(pk, 1, "a");
                                   pk.pack_uint32(5);
                                 }}})),
       "state record: Metrics: ..."},
      {"counter wrong type",
       Record(EmptyState(kNow, {{"Counters",
                                 [](Packer& pk) {
                                   pk.pack_map(1);
                                   PackKey(pk, 1, "a");
                                   pk.pack_map(1);
                                   pk.pack("Private");
                                   pk.pack_map(1);
                                   pk.pack("Counter");
                                   pk.pack("ten");
                                 }}})),
       "state record: Counters: ..."},
      {"field twice",
       [] {
         auto fields = EmptyState(kNow);
         // Appended by hand because EmptyState replaces a field of the same name. The map count
         // becomes eight, and the repeat is refused although both values are equal.
         fields.push_back({"LastFlush", Second(kNow)});
         return Record(fields);
       }(),
       "state record: LastFlush: given twice"},
      {"record not a map", Gzip("\x05"), "state record: expected a map"},
      {"record truncated", Gzip(std::string_view(raw.data(), raw.size())),
       "state record is truncated"},
      {"not gzip", std::string("\x87\xa7Metrics\x80", 10), "gzip data is corrupt: ..."},
      {"empty file", "", "gzip data is truncated"},
      {"gzip cut short", good.substr(0, good.size() / 2), "gzip data is truncated"},
      {"gzip without trailer", good.substr(0, good.size() - 8), "gzip data is truncated"},
      {"bad checksum", badCrc, "gzip data is corrupt: incorrect data check"},
      {"array longer than the file",
       Gzip(std::string("\x81\xa7Metrics\x81\xdd\xff\xff\xff\xff", 15)),
       "state record is truncated"},
      {"malformed byte", Gzip(std::string("\x81\xa7Metrics\x81\xc1", 11)),
       "state record is malformed"},
  };
  // All cases load into the same filled accumulator, so anything a failed load changed would show
  // in the comparison right after it.
  for (const Case& c : cases) {
    core::Error err = LoadBytes(agg_, c.bytes);
    // The marker's three characters are cut off and the rest is compared as a prefix, for messages
    // whose ending the test does not pin down.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(err.message(), StartsWith(c.error.substr(0, c.error.size() - 3))) << c.what;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.what;
    }
    EXPECT_EQ(SaveToString(agg_), good) << c.what;  // unchanged, byte for byte
  }
}

TEST_F(StateFileTest, EveryTruncationOfAStateFileFails) {
  const std::string good = SaveToString(agg_);
  // Begins with the empty file and takes every seventh length. The bound keeps each piece shorter
  // than the whole file, so none of them may load.
  for (size_t len = 0; len < good.size(); len += 7) {
    Aggregator agg(clock_.Clock());
    core::Error err = LoadBytes(agg, good.substr(0, len));
    EXPECT_FALSE(err.ok()) << len;
    EXPECT_EQ(agg.KeyCount(), 0u);
  }
}

TEST_F(StateFileTest, UnknownFieldsAreSkippedAndLastFlushedMayBeAbsent) {
  // Leaving out LastFlushed is accepted, unlike Metrics, Counters or Derivatives, whose absence
  // makes the state invalid.
  Aggregator agg(clock_.Clock());
  auto fields = EmptyState(
      kNow, {{"LastFlushed", nullptr}, {"Comment", [](Packer& pk) { pk.pack("from elsewhere"); }}});
  core::Error err = LoadBytes(agg, Record(fields));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(agg.LastFlush(), core::Ts(kNow));
}

TEST_F(StateFileTest, CounterWithoutDeriverGetsRateStateAtItsFirstFlush) {
  // LastFlush is 99900 and the one pending point is at 99950, so a cut at 99960 flushes it. The
  // counter stands at 10 and its record has no Deriver member.
  auto fields = EmptyState(kNow - 100, {{"Metrics",
                                         [](Packer& pk) {
                                           pk.pack_map(1);
                                           PackKey(pk, 1, "c");
                                           pk.pack_map(2);
                                           pk.pack("Public");
                                           pk.pack_map(3);
                                           pk.pack("Host");
                                           pk.pack_uint64(1);
                                           pk.pack("Name");
                                           pk.pack("c");
                                           pk.pack("Type");
                                           pk.pack_uint8('c');
                                           pk.pack("Private");
                                           pk.pack_map(1);
                                           pk.pack("Points");
                                           pk.pack_array(1);
                                           pk.pack_map(2);
                                           pk.pack("Value");
                                           pk.pack_double(5);
                                           pk.pack("Timestamp");
                                           pk.pack_uint32(kNow - 50);
                                         }},
                                        {"Counters", [](Packer& pk) {
                                           pk.pack_map(1);
                                           PackKey(pk, 1, "c");
                                           pk.pack_map(1);
                                           pk.pack("Private");
                                           pk.pack_map(1);
                                           pk.pack("Counter");
                                           pk.pack_double(10);
                                         }}});
  Aggregator agg(clock_.Clock());
  core::Error err = LoadBytes(agg, Record(fields));
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_NE(agg.CounterOf(Key(1, "c")), nullptr);
  EXPECT_EQ(agg.CounterOf(Key(1, "c"))->GetDeriver(), nullptr);
  // No LastSeen table: the key counts as seen at LastFlush.
  EXPECT_EQ(agg.LastSeen(Key(1, "c")), core::Ts(kNow - 100));

  auto out = agg.Snapshot(core::Ts(kNow - kNow % 60));
  ASSERT_EQ(out.size(), 1u);
  // The flushed point is the sample's own 5, not the counter's running total.
  EXPECT_THAT(out[0].Values().at(Key(1, "c")), ElementsAre(Pt(5, kNow - 50)));
  // 10 from the file plus the flushed 5.
  EXPECT_EQ(agg.CounterOf(Key(1, "c"))->Value(), 15);
  ASSERT_NE(agg.CounterOf(Key(1, "c"))->GetDeriver(), nullptr);
  // The new rate state takes the total after the flush, 15, and the second of the flushed point,
  // 99950.
  EXPECT_EQ(*agg.CounterOf(Key(1, "c"))->GetDeriver(), (metric::Deriver{15, core::Ts(kNow - 50)}));
}

TEST_F(StateFileTest, KeysWithoutLastSeenArePurgedOnTheUsualSchedule) {
  // With no LastSeen table, the key counts as seen at LastFlush, 99970, and the purge age runs
  // from there.
  auto fields = EmptyState(kNow - 30, {{"LastSeen", nullptr}, {"Derivatives", [](Packer& pk) {
                                                                 pk.pack_map(1);
                                                                 PackKey(pk, 1, "d");
                                                                 pk.pack_map(1);
                                                                 pk.pack("Private");
                                                                 pk.pack_map(2);
                                                                 pk.pack("PrevVal");
                                                                 pk.pack_double(4);
                                                                 pk.pack("PrevTs");
                                                                 pk.pack_uint32(kNow - 40);
                                                               }}});
  Aggregator agg(clock_.Clock());
  core::Error err = LoadBytes(agg, Record(fields));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(agg.LastSeen(Key(1, "d")), core::Ts(kNow - 30));
  EXPECT_EQ(agg.Metric(Key(1, "d")), nullptr);  // only in Derivatives

  // (99970 + 120) / 60 * 60 is 100080 in integer arithmetic, and adding 60 gives 100140. At 100080
  // the key is 110 seconds old and stays; at 100140 it is 170 seconds old and goes.
  const uint32_t minute = (kNow - 30 + 120) / 60 * 60 + 60;  // first whole minute past the age
  // The earlier cut has to come first, to show that the key was still there one minute before its
  // removal. The clock stays at 100000 throughout, so the age follows the time passed to Snapshot.
  agg.Snapshot(core::Ts(minute - 60));
  EXPECT_NE(agg.DeriverOf(Key(1, "d")), nullptr);
  agg.Snapshot(core::Ts(minute));
  EXPECT_EQ(agg.DeriverOf(Key(1, "d")), nullptr);
  EXPECT_EQ(agg.KeyCount(), 0u);
}

TEST(StateFileLimitsTest, AKeyBeyondTheLimitsCostsOnlyItself) {
  // A series longer than the reader takes and a name longer than it takes: the state
  // still loads, the long series with its newest points, everything else whole.
  constexpr uint32_t kAt = 3000000;  // a whole minute, with room for the series before it
  SecondClock clock;
  // kNow would be too small here: the series goes back more than a million seconds, and kAt - n is
  // unsigned and must not wrap below zero.
  clock.Set(kAt);
  testing::RecordingLogger log;
  Aggregator agg(clock.Clock());
  agg.SetLogger(&log);
  // Taken while the accumulator is still empty, so it sets LastFlush without flushing any of the
  // samples added afterwards.
  ASSERT_TRUE(agg.Snapshot(core::Ts(kAt)).empty());  // LastFlush: now

  // Five points over the limit, so exactly the five oldest have to be dropped.
  const uint32_t n = kMaxStatePoints + 5;
  std::vector<metric::Observation> batch;
  for (uint32_t k = 0; k < n; ++k) {
    batch.push_back(Obs(9, "long.series", 1 + k, 'g', kAt - n + k));
    // Adds in pieces of 65536 to keep the batch small. The second condition sends the remainder,
    // which the size test alone would leave behind.
    if (batch.size() == 65536 || k == n - 1) {
      agg.Add(batch, 7);
      batch.clear();
    }
  }
  // One name a single byte over the limit and one exactly at it. The latter must survive, which
  // fixes the limit as inclusive.
  const std::string tooLong(kMaxStateText + 1, 'n'), longest(kMaxStateText, 'm');
  agg.Add(std::vector{Obs(9, tooLong, 1, 'g', kAt - 1), Obs(9, longest, 2, 'g', kAt - 1),
                      Obs(9, "count", 3, 'c', kAt - 2), Obs(9, "deriv", 4, 'd', kAt - 2)},
          7);

  std::string bytes = SaveToString(agg);
  // Each message is expected once and with its count, so a loss of state is reported in total and
  // not key by key.
  EXPECT_EQ(log.CountStartingWith("state: left out 1 keys whose names exceed 65536 bytes"), 1u);
  EXPECT_EQ(log.CountStartingWith("state: kept only the newest 1048576 points of 1 series"), 1u);
  Aggregator loaded(clock.Clock());
  core::Error err = LoadBytes(loaded, bytes);
  ASSERT_TRUE(err.ok()) << err.message();

  const metric::ObservationVector* series = loaded.Metric(Key(9, "long.series"));
  ASSERT_NE(series, nullptr);
  ASSERT_EQ(series->GetPoints().size(), kMaxStatePoints);
  // Point k has value 1 + k at second kAt - n + k. Dropping k = 0 to 4 leaves k = 5 in front, with
  // value 6, and the last is still k = n - 1, with value n.
  EXPECT_EQ(series->GetPoints().front(), Pt(6, kAt - n + 5));
  EXPECT_EQ(series->GetPoints().back(), Pt(n, kAt - 1));
  // The key with the long name has to be missing from the other tables as well. An entry left in
  // LastSeen alone would bring it back as a key without a series.
  EXPECT_EQ(loaded.LastSeen(Key(9, tooLong)), std::nullopt);
  EXPECT_EQ(loaded.KeyCount(), agg.KeyCount() - 1);
  for (const auto& key : {Key(9, longest), Key(9, "count")}) {
    ASSERT_NE(loaded.Metric(key), nullptr);
    EXPECT_EQ(*loaded.Metric(key), *agg.Metric(key));
  }
  EXPECT_EQ(*loaded.CounterOf(Key(9, "count")), *agg.CounterOf(Key(9, "count")));
  EXPECT_EQ(*loaded.DeriverOf(Key(9, "deriv")), *agg.DeriverOf(Key(9, "deriv")));
  EXPECT_EQ(loaded.LastFlush(), core::Ts(kAt));
}

}  // namespace
}  // namespace plx::accum
