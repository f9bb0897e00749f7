// Binary forms of ObservationVector, Counter and Deriver: round trips, the written layout,
// tolerant reading, and rejection of bytes that do not hold the record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "metric/telemetry.h"
#include "metric/telemetry_msgpack.h"

namespace plx::metric {
namespace {

// A MessagePack value built in tests, to write records of any shape.
struct V {
  // The kind decides which field counts: u for kUint and kBool, i for kInt, f for kFloat, s for
  // kStr and kBin, arr for kArr, and keys with values for kMap. Pack ignores the others.
  enum Kind { kNil, kUint, kInt, kFloat, kStr, kBin, kBool, kArr, kMap } kind = kNil;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<V> arr;
  // A map's members in order: keys[i] names values[i]. (A vector of pairs holding V
  // would need V complete inside its own definition.)
  std::vector<std::string> keys;
  // Must be as long as keys, because Pack walks both with one index.
  std::vector<V> values;
};
// Base of the short builders below, which then fill in the one field that their kind uses.
V Of(V::Kind kind) {
  V v;
  v.kind = kind;
  return v;
}
V Nil() {
  return V{};
}
V U(uint64_t u) {
  V v = Of(V::kUint);
  v.u = u;
  return v;
}
V I(int64_t i) {
  V v = Of(V::kInt);
  v.i = i;
  return v;
}
V F(double f) {
  V v = Of(V::kFloat);
  v.f = f;
  return v;
}
V S(std::string s) {
  V v = Of(V::kStr);
  v.s = std::move(s);
  return v;
}
// Holds the same bytes as a string value but is written as binary, so tests can show that a reader
// tells the two apart.
V Bin(std::string s) {
  V v = Of(V::kBin);
  v.s = std::move(s);
  return v;
}
// Has no field of its own: the value is kept in u as 0 or 1.
V B(bool b) {
  V v = Of(V::kBool);
  v.u = b;
  return v;
}
V A(std::vector<V> a) {
  V v = Of(V::kArr);
  v.arr = std::move(a);
  return v;
}
// Keeps the members in the given order and does not merge equal keys. Tests rely on this to write
// records with swapped or repeated members.
V M(std::vector<std::pair<std::string, V>> m) {
  V v = Of(V::kMap);
  for (auto& [key, value] : m) {
    v.keys.push_back(key);
    v.values.push_back(std::move(value));
  }
  return v;
}

// Calls itself for nested values. A container is written as a header with its element count,
// followed by the elements; a map alternates key and value.
void Pack(msgpack::packer<msgpack::sbuffer>& pk, const V& v) {
  switch (v.kind) {
    case V::kNil:
      pk.pack_nil();
      break;
    case V::kUint:
      // The packer picks the shortest form that holds the number, so U(5) and U(300) differ in
      // length.
      pk.pack_uint64(v.u);
      break;
    case V::kInt:
      pk.pack_int64(v.i);
      break;
    case V::kFloat:
      // Keeps whole numbers as floats, so F(4) and U(4) give different bytes. The layout tests
      // depend on that difference.
      telemetry_msgpack_detail::PackFloat64(pk, v.f);
      break;
    case V::kStr:
      pk.pack(v.s);
      break;
    case V::kBin:
      pk.pack_bin(static_cast<uint32_t>(v.s.size()));
      pk.pack_bin_body(v.s.data(), static_cast<uint32_t>(v.s.size()));
      break;
    case V::kBool:
      v.u ? pk.pack_true() : pk.pack_false();
      break;
    case V::kArr:
      pk.pack_array(static_cast<uint32_t>(v.arr.size()));
      for (const V& e : v.arr) Pack(pk, e);
      break;
    case V::kMap:
      pk.pack_map(static_cast<uint32_t>(v.keys.size()));
      for (size_t j = 0; j < v.keys.size(); ++j) {
        pk.pack(v.keys[j]);
        Pack(pk, v.values[j]);
      }
      break;
  }
}

std::string Bytes(const V& v) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  Pack(pk, v);
  // Built with an explicit size, since packed data may contain zero bytes.
  return std::string(buf.data(), buf.size());
}

// The order of Value and Timestamp matters: the layout test compares whole byte strings, not
// decoded members.
V Point(V value, V ts) {
  return M({{"Value", std::move(value)}, {"Timestamp", std::move(ts)}});
}

// Every part is passed as a V, so a test can put a value of the wrong kind in one place and keep
// the rest of the record valid.
V VectorRecord(V host, V name, V type, V points) {
  return M({{"Public",
             M({{"Host", std::move(host)}, {"Name", std::move(name)}, {"Type", std::move(type)}})},
            {"Private", M({{"Points", std::move(points)}})}});
}
// Also used as the Deriver member inside a counter's record, which is why paths such as
// Private.Deriver.Private.PrevTs name Private twice.
V DeriverRecord(V val, V ts) {
  return M({{"Private", M({{"PrevVal", std::move(val)}, {"PrevTs", std::move(ts)}})}});
}

// Uses values at the edges: the largest 64-bit host, negative zero, a very large double and the
// last second that fits in 32 bits. The times rise, because the reader refuses points that do not.
ObservationVector SampleVector() {
  ObservationVector v(18446744073709551615ull, "agents.plx_aggregator.beacon", kTypeCounter);
  v.AddDataPoint(1.5, core::Ts(1700000000));
  v.AddDataPoint(-0.0, core::Ts(1700000001));
  v.AddDataPoint(1e300, core::Ts(4294967295u));
  return v;
}

TEST(TelemetryBinary, VectorRoundTrip) {
  for (const ObservationVector& v :
       {SampleVector(), ObservationVector(), ObservationVector(0, "", 0)}) {
    // The target starts with other contents, so the test fails if reading adds to the old value
    // instead of replacing it.
    ObservationVector got(5, "old", kTypeGauge);
    got.AddDataPoint(9, core::Ts(9));
    ASSERT_TRUE(got.UnmarshalBinary(v.MarshalBinary()).ok());
    EXPECT_EQ(got, v);
  }
}

TEST(TelemetryBinary, FloatsStayFloats) {
  // Negative zero keeps its sign; integral values are written as floats.
  ObservationVector got;
  ASSERT_TRUE(got.UnmarshalBinary(SampleVector().MarshalBinary()).ok());
  // Comparing with == cannot show this, since -0.0 equals 0.0; only the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(got.GetPoints()[1].Value));
  EXPECT_EQ(Counter(4).MarshalBinary(), Bytes(M({{"Private", M({{"Counter", F(4)}})}})));
  EXPECT_NE(Counter(4).MarshalBinary(), Bytes(M({{"Private", M({{"Counter", U(4)}})}})));
}

TEST(TelemetryBinary, DeriverAndCounterRoundTrip) {
  for (const Deriver& d :
       {Deriver{}, Deriver{12.25, core::Ts(4294967295u)}, Deriver{-3, core::Ts(1)}}) {
    // Starts from a value that none of the cases has, so a field left unread would show.
    Deriver got{7, core::Ts(7)};
    ASSERT_TRUE(got.UnmarshalBinary(d.MarshalBinary()).ok());
    EXPECT_EQ(got, d);
  }
  for (const Counter& c : {Counter(), Counter(42.5), Counter(1e18, Deriver{3, core::Ts(100)})}) {
    // Starts with a Deriver, so reading a counter that has none must also remove the old one.
    Counter got(9, Deriver{9, core::Ts(9)});
    ASSERT_TRUE(got.UnmarshalBinary(c.MarshalBinary()).ok());
    EXPECT_EQ(got, c);
    EXPECT_EQ(got.GetDeriver() == nullptr, c.GetDeriver() == nullptr);
  }
}

TEST(TelemetryBinary, WrittenLayout) {
  // Keys by name in the documented order, floats as 64-bit, seconds as integers.
  EXPECT_EQ((Deriver{2.5, core::Ts(300)}).MarshalBinary(), Bytes(DeriverRecord(F(2.5), U(300))));
  // A counter without a Deriver leaves the key out altogether; it does not write a nil.
  EXPECT_EQ(Counter(4).MarshalBinary(), Bytes(M({{"Private", M({{"Counter", F(4)}})}})));
  EXPECT_EQ(
      Counter(4, Deriver{1, core::Ts(2)}).MarshalBinary(),
      Bytes(M({{"Private", M({{"Counter", F(4)}, {"Deriver", DeriverRecord(F(1), U(2))}})}})));
  ObservationVector v(3, "m", kTypeGauge);
  v.AddDataPoint(0.5, core::Ts(10));
  v.AddDataPoint(7, core::Ts(11));
  // The type is stored as the number of its character, so the gauge type is the integer 'g' and
  // not a one-letter string.
  EXPECT_EQ(v.MarshalBinary(), Bytes(VectorRecord(U(3), S("m"), U('g'),
                                                  A({Point(F(0.5), U(10)), Point(F(7), U(11))}))));
}

TEST(TelemetryBinary, StreamingFormsMatchMarshal) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  // The three records follow one another in one buffer with nothing between them. Their bytes must
  // equal the joined MarshalBinary results, so either way of writing can be read by either reader.
  PackVector(pk, SampleVector());
  PackCounter(pk, Counter(2, Deriver{1, core::Ts(5)}));
  PackDeriver(pk, Deriver{1, core::Ts(5)});
  const std::string all(buf.data(), buf.size());
  const std::string vec = SampleVector().MarshalBinary();
  const std::string ctr = Counter(2, Deriver{1, core::Ts(5)}).MarshalBinary();
  EXPECT_EQ(all, vec + ctr + (Deriver{1, core::Ts(5)}).MarshalBinary());

  // A stream of records read one by one, as a state file reader does.
  msgpack::unpacker un;
  // The unpacker owns its input buffer: room is reserved, the bytes are copied in, and
  // buffer_consumed tells it how many are there. Without that last call, next would find no data.
  un.reserve_buffer(all.size());
  std::memcpy(un.buffer(), all.data(), all.size());
  un.buffer_consumed(all.size());
  msgpack::object_handle oh;
  ObservationVector v;
  Counter c;
  Deriver d;
  // Stops the test if there is no record, because the line after it reads from the handle. The
  // records have to be taken in the order in which they were packed.
  ASSERT_TRUE(un.next(oh));
  EXPECT_TRUE(UnpackVector(oh.get(), v).ok());
  ASSERT_TRUE(un.next(oh));
  EXPECT_TRUE(UnpackCounter(oh.get(), c).ok());
  ASSERT_TRUE(un.next(oh));
  EXPECT_TRUE(UnpackDeriver(oh.get(), d).ok());
  // A fourth call finds nothing, so the three readers together used up the whole stream.
  EXPECT_FALSE(un.next(oh));
  EXPECT_EQ(v, SampleVector());
  EXPECT_EQ(c, Counter(2, Deriver{1, core::Ts(5)}));
  EXPECT_EQ(d, (Deriver{1, core::Ts(5)}));
}

TEST(TelemetryBinary, ReadersTolerateOrderExtrasAndIntegers) {
  // Members in another order, an unknown member, integers where floats are expected.
  V vec = M({{"Private", M({{"Points", A({M({{"Timestamp", U(5)}, {"Value", I(-3)}}),
                                          M({{"Timestamp", U(6)}, {"Value", U(1ull << 53)}})})},
                            {"Extra", S("x")}})},
             {"Version", U(2)},
             {"Public", M({{"Type", U('d')}, {"Name", S("n")}, {"Host", U(0)}})}});
  ObservationVector v;
  ASSERT_EQ(v.UnmarshalBinary(Bytes(vec)).message(), "");
  ObservationVector want(0, "n", kTypeDerivative);
  want.AddDataPoint(-3, core::Ts(5));
  // This is 2^53, written above as an integer. A double holds it exactly, whereas 2^53 + 1 is
  // among the rejected cases further down.
  want.AddDataPoint(9007199254740992.0, core::Ts(6));
  EXPECT_EQ(v, want);

  Deriver d;
  ASSERT_TRUE(
      d.UnmarshalBinary(Bytes(M({{"Private", M({{"PrevTs", U(9)}, {"PrevVal", U(4)}})}}))).ok());
  EXPECT_EQ(d, (Deriver{4, core::Ts(9)}));

  // Integers read as floats when a double holds them exactly.
  struct {
    // What counts is that the conversion is exact, not the size of the number. 10^18 is well above
    // 2^53 but equals 5^18 times 2^18, and 5^18 fits in a double's 53 bits; 2^63 needs only a
    // single bit.
    V in;
    double want;
  } exact[] = {{U(1000000000000000000ull), 1e18},
               {I(std::numeric_limits<int64_t>::min()), -9223372036854775808.0},
               {U(1ull << 63), 9223372036854775808.0},
               {I(-7), -7}};
  for (const auto& e : exact) {
    Counter c;
    ASSERT_TRUE(c.UnmarshalBinary(Bytes(M({{"Private", M({{"Counter", e.in}})}}))).ok());
    EXPECT_EQ(c.Value(), e.want);
  }

  // Starts with a Deriver to show that an explicit nil means the same as a missing member: the old
  // one is dropped, not kept.
  Counter c(1, Deriver{1, core::Ts(1)});
  ASSERT_TRUE(
      c.UnmarshalBinary(Bytes(M({{"Private", M({{"Deriver", Nil()}, {"Counter", F(8)}})}}))).ok());
  EXPECT_EQ(c, Counter(8));
  EXPECT_EQ(c.GetDeriver(), nullptr);
}

// Each case must be rejected with the given message and leave the value unchanged.
struct Reject {
  const char* what;
  std::string bytes;
  std::string message;
};

// Reads into a copy of start and compares it with start afterwards, so T needs UnmarshalBinary and
// ==. Pass a start value that is not the default, or a reader that clears its target before
// failing would go unnoticed.
template <class T>
void ExpectRejected(const std::vector<Reject>& cases, const T& start) {
  for (const Reject& c : cases) {
    T v = start;
    core::Error e = v.UnmarshalBinary(c.bytes);
    EXPECT_EQ(e.message(), c.message) << c.what;
    EXPECT_TRUE(v == start) << c.what << ": value changed";
  }
}

TEST(TelemetryBinary, VectorRejects) {
  // One valid point, so that in the cases using it only the field under test is wrong.
  const V goodPoints = A({Point(F(1), U(1))});
  // Messages name the problem and then the path from the top of the record, with "." for the top
  // itself and list positions in brackets, counted from 0. The range cases sit just past a limit:
  // 256 is one more than a byte holds, 1ull << 32 is one more than the last 32-bit second, and
  // 2^53 + 1 would round to 2^53 as a double.
  const std::vector<Reject> cases = {
      {"empty", "", "malformed binary record"},
      {"not msgpack", "\xc1", "malformed binary record"},
      {"trailing", Bytes(VectorRecord(U(1), S("a"), U('g'), goodPoints)) + std::string(1, '\0'),
       "trailing bytes after binary record"},
      {"array at top", Bytes(A({})), "not a record: ."},
      {"missing Public", Bytes(M({{"Private", M({{"Points", A({})}})}})), "missing field: Public"},
      {"missing Private",
       Bytes(M({{"Public", M({{"Host", U(1)}, {"Name", S("a")}, {"Type", U(1)}})}})),
       "missing field: Private"},
      {"Public not a map", Bytes(M({{"Public", A({})}, {"Private", M({{"Points", A({})}})}})),
       "not a record: Public"},
      {"missing Host",
       Bytes(M({{"Public", M({{"Name", S("a")}, {"Type", U(1)}})},
                {"Private", M({{"Points", A({})}})}})),
       "missing field: Public.Host"},
      {"missing Points",
       Bytes(M({{"Public", M({{"Host", U(1)}, {"Name", S("a")}, {"Type", U(1)}})},
                {"Private", M({})}})),
       "missing field: Private.Points"},
      {"negative Host", Bytes(VectorRecord(I(-1), S("a"), U('g'), goodPoints)),
       "value out of range: Public.Host"},
      {"float Host", Bytes(VectorRecord(F(1), S("a"), U('g'), goodPoints)),
       "wrong type: Public.Host"},
      {"Name as bin", Bytes(VectorRecord(U(1), Bin("a"), U('g'), goodPoints)),
       "wrong type: Public.Name"},
      {"Name as int", Bytes(VectorRecord(U(1), U(5), U('g'), goodPoints)),
       "wrong type: Public.Name"},
      {"Type too big", Bytes(VectorRecord(U(1), S("a"), U(256), goodPoints)),
       "value out of range: Public.Type"},
      {"Type as string", Bytes(VectorRecord(U(1), S("a"), S("g"), goodPoints)),
       "wrong type: Public.Type"},
      {"Points a map", Bytes(VectorRecord(U(1), S("a"), U('g'), M({}))),
       "wrong type: Private.Points"},
      {"point not a map", Bytes(VectorRecord(U(1), S("a"), U('g'), A({U(1)}))),
       "not a record: Private.Points[0]"},
      {"point without Value",
       Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(F(1), U(1)), M({{"Timestamp", U(2)}})}))),
       "missing field: Private.Points[1].Value"},
      {"Value a string", Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(S("1"), U(1))}))),
       "wrong type: Private.Points[0].Value"},
      {"Value a bool", Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(B(true), U(1))}))),
       "wrong type: Private.Points[0].Value"},
      {"Value integer not exact",
       Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(U((1ull << 53) + 1), U(1))}))),
       "value out of range: Private.Points[0].Value"},
      {"Timestamp beyond 32 bits",
       Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(F(1), U(1ull << 32))}))),
       "value out of range: Private.Points[0].Timestamp"},
      {"Timestamp negative", Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(F(1), I(-5))}))),
       "value out of range: Private.Points[0].Timestamp"},
      {"Timestamp float", Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(F(1), F(1))}))),
       "wrong type: Private.Points[0].Timestamp"},
      {"points out of order",
       Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(F(1), U(5)), Point(F(1), U(4))}))),
       "points out of order: Private.Points[1].Timestamp"},
      {"same second twice",
       Bytes(VectorRecord(U(1), S("a"), U('g'), A({Point(F(1), U(5)), Point(F(2), U(5))}))),
       "points out of order: Private.Points[1].Timestamp"},
      {"duplicate Name",
       Bytes(M({{"Public", M({{"Host", U(1)}, {"Name", S("a")}, {"Name", S("b")}, {"Type", U(1)}})},
                {"Private", M({{"Points", A({})}})}})),
       "duplicate field: Public.Name"},
      // A declared length far beyond the input must fail without allocating for it.
      {"huge array header", std::string("\xdd\xff\xff\xff\xff", 5), "malformed binary record"},
      {"huge map header", std::string("\xdf\x7f\xff\xff\xff", 5), "malformed binary record"},
      {"deep nesting", std::string(100, '\x91') + "\xc0", "malformed binary record"},
  };
  ExpectRejected(cases, SampleVector());
}

TEST(TelemetryBinary, EveryTruncationIsRejected) {
  const std::string vec = SampleVector().MarshalBinary();
  // Covers every proper prefix, from no bytes at all to all but the last one. The full length is
  // left out because that record is valid.
  for (size_t n = 0; n < vec.size(); ++n) {
    ObservationVector v = SampleVector();
    v.AddDataPoint(5, core::Ts(5));
    // Taken after the extra point is added, so it is the exact state that a failed read has to
    // leave behind.
    const ObservationVector before = v;
    EXPECT_FALSE(v.UnmarshalBinary(vec.substr(0, n)).ok()) << n;
    EXPECT_EQ(v, before) << n;
  }
  const std::string ctr = Counter(3, Deriver{1, core::Ts(2)}).MarshalBinary();
  for (size_t n = 0; n < ctr.size(); ++n) {
    // Starts without a Deriver while the cut record has one, so a Deriver stored before the cut is
    // noticed would show in the comparison.
    Counter c(7);
    EXPECT_FALSE(c.UnmarshalBinary(ctr.substr(0, n)).ok()) << n;
    EXPECT_EQ(c, Counter(7)) << n;
  }
}

TEST(TelemetryBinary, CounterAndDeriverRejects) {
  // Has a Deriver of its own, so the check for an unchanged value covers that part too.
  const Counter startC(5, Deriver{2, core::Ts(3)});
  // The two rounding cases are ~0ull, which as a double would become 2^64, and -9007199254740993,
  // which would become -2^53. A vector record is refused for its missing Private.Counter and not
  // for its unknown members, since readers skip those.
  ExpectRejected<Counter>(
      {
          {"empty", "", "malformed binary record"},
          {"no Private", Bytes(M({{"Counter", F(1)}})), "missing field: Private"},
          {"no Counter", Bytes(M({{"Private", M({})}})), "missing field: Private.Counter"},
          {"Counter a string", Bytes(M({{"Private", M({{"Counter", S("1")}})}})),
           "wrong type: Private.Counter"},
          {"Counter integer rounds", Bytes(M({{"Private", M({{"Counter", U(~0ull)}})}})),
           "value out of range: Private.Counter"},
          {"Counter negative integer rounds",
           Bytes(M({{"Private", M({{"Counter", I(-9007199254740993ll)}})}})),
           "value out of range: Private.Counter"},
          {"Deriver an int", Bytes(M({{"Private", M({{"Counter", F(1)}, {"Deriver", U(1)}})}})),
           "not a record: Private.Deriver"},
          {"Deriver without Private",
           Bytes(M({{"Private", M({{"Counter", F(1)}, {"Deriver", M({})}})}})),
           "missing field: Private.Deriver.Private"},
          {"Deriver bad PrevTs",
           Bytes(
               M({{"Private", M({{"Counter", F(1)}, {"Deriver", DeriverRecord(F(1), S("x"))}})}})),
           "wrong type: Private.Deriver.Private.PrevTs"},
          {"a vector record", SampleVector().MarshalBinary(), "missing field: Private.Counter"},
      },
      startC);
  // A nil PrevVal is a wrong type here, unlike a nil Deriver in a counter, which counts as absent.
  // In the last case the added byte is a complete value in its own right, yet anything after the
  // first record is refused.
  ExpectRejected<Deriver>(
      {
          {"empty", "", "malformed binary record"},
          {"nil", Bytes(Nil()), "not a record: ."},
          {"no PrevTs", Bytes(M({{"Private", M({{"PrevVal", F(1)}})}})),
           "missing field: Private.PrevTs"},
          {"PrevVal nil", Bytes(DeriverRecord(Nil(), U(1))), "wrong type: Private.PrevVal"},
          {"PrevTs too big", Bytes(DeriverRecord(F(1), U(1ull << 40))),
           "value out of range: Private.PrevTs"},
          {"trailing", Deriver{}.MarshalBinary() + "\xc0", "trailing bytes after binary record"},
      },
      Deriver{2, core::Ts(3)});
}

}  // namespace
}  // namespace plx::metric
