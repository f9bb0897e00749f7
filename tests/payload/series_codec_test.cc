/*
 * Checks the path from payload to JSON to gzip and back, first with generated data, then with
 * fixed cases and damaged input. PayloadGen draws the payloads from a fixed seed, and
 * ExpectIdentical compares the round trip down to the bits of each value. Another JSON library
 * stands on the opposite side of the writer and the reader in turn, so a mistake the two share
 * can't cancel out. The error tests check that failures of the number, compression and parsing
 * steps come through with their own messages.
 */
#include "payload/series_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "compress/gzip.h"
#include "payload/json_reader.h"
#include "payload/json_writer.h"

namespace plx::payload {
namespace {

// Random payloads that stress the codec: extreme and subnormal doubles, -0, names full of
// characters that need escaping (but valid UTF-8, as every agent name is), empty lists.
class PayloadGen {
 public:
  explicit PayloadGen(uint32_t seed) : rng_(seed) {}

  // Yields 0 to 3 hosts, 0 to 3 series for each and 0 to 4 points for each series, so empty lists
  // turn up at every level.
  Payload Next() {
    Payload p(Below(4));
    for (auto& hm : p) {
      hm.Host = Pick<uint64_t>({0, 1, 12, 18446744073709551615u, rng_()});
      hm.Metrics.resize(Below(4));
      for (auto& s : hm.Metrics) {
        s.Name = Name();
        // The generator's result type can be wider than 32 bits, and a braced list refuses a
        // narrowing conversion, hence the cast. All the choices are evaluated before one is
        // picked, so each call advances the generator even when a constant wins.
        s.StartTs = Pick<uint32_t>({0, 60, 4294967295u, static_cast<uint32_t>(rng_())});
        s.Points.resize(Below(5));
        for (auto& pt : s.Points) {
          pt.X = Pick<uint32_t>({0, 59, 4294967295u, static_cast<uint32_t>(rng_())});
          pt.Y = Value();
        }
      }
    }
    return p;
  }

 private:
  // The bound must be above zero, because it is the divisor; the result runs from 0 to n - 1.
  size_t Below(size_t n) { return rng_() % n; }

  template <class T>
  T Pick(std::initializer_list<T> choices) {
    return choices.begin()[Below(choices.size())];
  }

  // A third of the draws come from the table, which holds the limits of the double range and both
  // sides of the 1e-6 and 1e21 format switches. Another third are ordinary magnitudes, and the
  // rest are raw bit patterns, which spread over all exponents.
  double Value() {
    static constexpr double kSpecial[] = {0.0,
                                          -0.0,
                                          1e-7,
                                          1e-6,
                                          0.000001,
                                          9.999999999999999e-7,
                                          1e21,
                                          9.999999999999999e20,
                                          5e-324,
                                          2.2250738585072014e-308,
                                          1.7976931348623157e308,
                                          -1.7976931348623157e308,
                                          0.1,
                                          1.0 / 3,
                                          123456789.125};
    switch (Below(3)) {
      case 0:
        return kSpecial[Below(std::size(kSpecial))];
      case 1:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      default: {  // any finite bit pattern
        for (;;) {
          const double d = std::bit_cast<double>((uint64_t{rng_()} << 32) | rng_());
          // Patterns with all exponent bits set are infinities or NaN, which the encoder refuses,
          // so they are drawn again.
          if (std::isfinite(d)) return d;
        }
      }
    }
  }

  std::string Name() {
    static const std::string kPieces[] = {"a",
                                          "cpu.user",
                                          ".",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\x01",
                                          "\x1f",
                                          "\n",
                                          "<",
                                          ">",
                                          "&",
                                          "'",
                                          " ",
                                          "\xC3\xA9",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "\x7f",
                                          "\xE2\x80\xA8",
                                          "\xE2\x80\xA9",
                                          std::string("\0", 1)};
    std::string s;
    // Joins 0 to 5 pieces, so the name can be empty. Each piece is complete UTF-8 by itself, which
    // keeps any sequence of them valid; a broken one would be replaced by the writer and fail the
    // round trip.
    for (size_t n = Below(6); n > 0; --n) s += kPieces[Below(std::size(kPieces))];
    return s;
  }

  std::mt19937 rng_;
};

// Field-for-field equality, with values compared bit for bit (so -0 differs from 0).
void ExpectIdentical(const Payload& a, const Payload& b) {
  // The sizes are asserted before the elements are indexed, here and at each level below. A failed
  // ASSERT leaves only this function, so the calling loop goes on to its next payload.
  ASSERT_EQ(a.size(), b.size());
  for (size_t h = 0; h < a.size(); ++h) {
    ASSERT_EQ(a[h].Host, b[h].Host);
    ASSERT_EQ(a[h].Metrics.size(), b[h].Metrics.size());
    for (size_t m = 0; m < a[h].Metrics.size(); ++m) {
      const auto &x = a[h].Metrics[m], &y = b[h].Metrics[m];
      ASSERT_EQ(x.Name, y.Name);
      ASSERT_EQ(x.StartTs, y.StartTs);
      ASSERT_EQ(x.Points.size(), y.Points.size());
      for (size_t i = 0; i < x.Points.size(); ++i) {
        ASSERT_EQ(x.Points[i].X, y.Points[i].X);
        ASSERT_EQ(std::bit_cast<uint64_t>(x.Points[i].Y), std::bit_cast<uint64_t>(y.Points[i].Y))
            << x.Points[i].Y << " came back as " << y.Points[i].Y;
      }
    }
  }
}

TEST(SeriesCodecTest, CompressedPayloadsRoundTripExactly) {
  PayloadGen gen(20240601);
  for (int i = 0; i < 300; ++i) {
    const Payload p = gen.Next();
    // The remainder runs from 0 to 11, so 300 rounds use each of the twelve levels 25 times.
    const int level = i % 12 - 2;  // -2..9
    auto packed = GetSeriesCompressed(p, level);
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    auto back = UncompressSeries(packed.value());
    ASSERT_TRUE(back.ok()) << back.error().message();
    ExpectIdentical(p, back.value());
  }
}

// Unpacks with Gunzip alone, which pins the stored text itself; a round trip would also pass if
// writer and reader agreed on some other layout.
TEST(SeriesCodecTest, CompressedBytesAreGzipOfTheCompactJson) {
  const Payload p = {{5, {{"a.b", 1700000040, {{0, 1.5}}}}}};
  auto packed = GetSeriesCompressed(p, 6);
  ASSERT_TRUE(packed.ok());
  auto json = compress::Gunzip(packed.value());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      json.value(),
      R"([{"host":5,"metrics":[{"name":"a.b","startts":1700000040,"points":[{"X":0,"Y":1.5}]}]}])");
}

// An independent parser reads what we write as the same records, and our reader accepts
// what an independent writer produces (its own number form, escapes and indentation).
TEST(SeriesCodecTest, InteroperatesWithAnIndependentJsonImplementation) {
  PayloadGen gen(7);
  for (int i = 0; i < 200; ++i) {
    const Payload p = gen.Next();
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& hm : p) {
      nlohmann::json metrics = nlohmann::json::array();
      for (const auto& s : hm.Metrics) {
        nlohmann::json points = nlohmann::json::array();
        // A braced list of pairs that begin with strings becomes a JSON object. This library sorts
        // object keys by default, so the dumped text has "points" before "startts", an order our
        // own writer doesn't use.
        for (const auto& pt : s.Points) points.push_back({{"Y", pt.Y}, {"X", pt.X}});
        metrics.push_back({{"points", points}, {"startts", s.StartTs}, {"name", s.Name}});
      }
      doc.push_back({{"metrics", metrics}, {"host", hm.Host}});
    }

    auto ours = EncodePayloadJson(p);
    ASSERT_TRUE(ours.ok());
    const nlohmann::json parsed = nlohmann::json::parse(ours.value());
    EXPECT_EQ(parsed, doc);  // numbers compare by value, so -0 == 0 here

    // An indent of -1 gives compact text with raw UTF-8; 2 gives line breaks and escapes for
    // everything outside ASCII, including surrogate pairs for the four-byte character.
    for (int indent : {-1, 2}) {
      auto back = ParsePayloadJson(doc.dump(indent, ' ', /*ensure_ascii=*/indent > 0));
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back.value(), p);
    }
  }
}

TEST(SeriesCodecTest, PackingErrors) {
  const Payload fine = {{1, {{"m", 60, {{0, 1}}}}}};
  // The nearest values on either side of the valid range of -2 to 9.
  for (int level : {-3, 10}) {
    auto r = GetSeriesCompressed(fine, level);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "gzip: invalid compression level: " + std::to_string(level));
  }
  const Payload inf = {{1, {{"m", 60, {{0, std::numeric_limits<double>::infinity()}}}}}};
  // Level -1 is valid, so the error can only come from the value, and it must arrive with the
  // encoder's message unchanged.
  auto r = GetSeriesCompressed(inf, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "non-finite point value: +Inf");
}

TEST(SeriesCodecTest, DamagedBytesGiveAnErrorAndNoPayload) {
  auto good = GetSeriesCompressed({{1, {{"m", 60, {{0, 1}, {1, 2}}}}}}, 6);
  ASSERT_TRUE(good.ok());
  const std::string& bytes = good.value();
  std::string flipped = bytes;
  // Inverts a single bit in the middle of the compressed data. Which check notices it depends on
  // what that bit encodes, so the table leaves this error text empty and only failure is required.
  flipped[bytes.size() / 2] ^= 0x20;
  struct Case {
    const char* what;
    std::string data;
    std::string error;
  };
  // Cutting three bytes removes part of the eight-byte gzip trailer, so the data ends before its
  // checksum and length are complete. The last two cases are intact gzip around bad JSON, and
  // their offsets count in the unpacked text: in [{"host":1,}] the closing brace is at 11.
  const Case cases[] = {
      {"not gzip", "[{\"host\":1}]", "gzip data is corrupt: incorrect header check"},
      {"truncated", bytes.substr(0, bytes.size() - 3), "gzip data is truncated"},
      {"flipped", flipped, ""},
      {"gzip of malformed JSON", compress::Gzip("[{\"host\":1,}]", 6).value(),
       "invalid payload JSON at offset 11: expected a string"},
      {"gzip of an object", compress::Gzip("{}", 6).value(),
       "invalid payload JSON at offset 0: expected an array"},
  };
  for (const auto& c : cases) {
    auto r = UncompressSeries(c.data);
    ASSERT_FALSE(r.ok()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace plx::payload
