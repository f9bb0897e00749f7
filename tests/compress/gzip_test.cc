/*
 * Checks the whole-buffer functions: Gzip and GzipZlib must behave alike at every level, and
 * Gunzip must undo both. The parameterized GzipEngineTest runs the same checks on each entry of
 * kEngines, while the GunzipTest cases cover joined members, damage, truncation and the output
 * limit. Inputs come from seeded generators, so sizes and offsets repeat from run to run, and Must
 * unwraps results that are expected to succeed.
 */
#include "compress/gzip.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

namespace plx::compress {
namespace {

using Engine = core::Result<std::string> (*)(std::string_view, int);

struct EngineCase {
  const char* name;
  // A call through this pointer has to pass the level, since default arguments do not carry over
  // to function pointers.
  Engine gzip;
};

const EngineCase kEngines[] = {{"libdeflate", &Gzip}, {"zlib", &GzipZlib}};

// Text that compresses like a payload does: repetitive structure, varying digits.
std::string SampleText(size_t n, uint32_t seed = 1) {
  // The seed decides the digits, so two seeds give texts of the same shape with different content,
  // which lets a test notice members joined in the wrong order.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += "{\"name\":\"app.requests.count\",\"X\":" + std::to_string(rng() % 60) +
         ",\"Y\":" + std::to_string(rng() % 100000) + "}";
  }
  s.resize(n);
  return s;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The error is read only when the check fails, because the macro evaluates the streamed message
// only then. A failed result is recorded and becomes an empty string, so the calling test goes on
// and its later checks may fail as well.
std::string Must(core::Result<std::string> r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : std::string();
}

class GzipEngineTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(GzipEngineTest, EveryLevelRoundTripsEveryKindOfInput) {
  // The two long inputs exceed 65535 bytes, the most a stored deflate block can hold, so level 0
  // has to split them into several blocks.
  const std::string inputs[] = {"", "a", SampleText(100000), RandomBytes(70000, 7)};
  for (int level = kMinLevel; level <= kMaxLevel; ++level) {
    for (const auto& in : inputs) {
      const std::string packed = Must(GetParam().gzip(in, level));
      // Header (10 bytes) and trailer (8 bytes) are present even for empty input. The two bytes
      // checked next are the gzip signature.
      ASSERT_GE(packed.size(), 18u);
      EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
      auto back = Gunzip(packed);
      ASSERT_TRUE(back.ok()) << "level " << level << ": " << back.error().message();
      EXPECT_EQ(back.value(), in) << "level " << level;
    }
  }
}

// Level 0 only wraps the text, so its result is longer than the 200000 input bytes. Level 1 must
// then get below a third of that, about 66700 bytes, and level 9 may not be worse than level 1.
TEST_P(GzipEngineTest, HigherLevelsCompressTextBetterThanStored) {
  const std::string text = SampleText(200000);
  const size_t stored = Must(GetParam().gzip(text, 0)).size();
  const size_t fast = Must(GetParam().gzip(text, 1)).size();
  const size_t best = Must(GetParam().gzip(text, 9)).size();
  EXPECT_GT(stored, text.size());
  EXPECT_LT(fast, stored / 3);
  EXPECT_LE(best, fast);
}

TEST_P(GzipEngineTest, LevelsOutsideTheRangeAreRejected) {
  // Level 12 is here because libdeflate itself accepts levels up to 12; the range must be the same
  // for both engines.
  for (int level : {-3, 10, 12, INT_MIN, INT_MAX}) {
    EXPECT_FALSE(ValidLevel(level)) << level;
    auto r = GetParam().gzip("data", level);
    ASSERT_FALSE(r.ok()) << level;
    EXPECT_EQ(r.error().message(), "gzip: invalid compression level: " + std::to_string(level));
  }
}

TEST_P(GzipEngineTest, HuffmanOnlyCodesWithoutStringMatching) {
  // Huffman coding alone shrinks text below its stored size, but without string matching
  // it cannot take the repetitions that even the fastest level takes.
  const std::string text = SampleText(200000);
  // The number itself is pinned, and it lies just above -3, which is rejected. For 200000 bytes of
  // text the result must stay under 150000 bytes yet be more than twice the size of level 1.
  EXPECT_EQ(kHuffmanOnlyLevel, -2);
  EXPECT_TRUE(ValidLevel(kHuffmanOnlyLevel));
  const size_t huffman = Must(GetParam().gzip(text, kHuffmanOnlyLevel)).size();
  EXPECT_LT(huffman, text.size() * 3 / 4);
  EXPECT_GT(huffman, 2 * Must(GetParam().gzip(text, 1)).size());
}

// The engine name becomes part of the test name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Engines, GzipEngineTest, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param.name); });

// Members from both engines and of different levels are mixed, and the empty one at the end adds
// nothing: 5000 and 7000 bytes give 12000.
TEST(GunzipTest, ConcatenatedMembersAreJoined) {
  const std::string a = SampleText(5000, 1), b = SampleText(7000, 2);
  auto r = Gunzip(Must(Gzip(a, 6)) + Must(GzipZlib(b, 1)) + Must(Gzip("", 6)));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), a + b);
}

TEST(GunzipTest, DamagedInputIsRejectedWithItsReason) {
  const std::string good = Must(Gzip(SampleText(20000), 6));
  auto flip = [&](size_t pos) {
    std::string s = good;
    // XOR with a nonzero value always changes the byte, so no case can pass by writing back what
    // was there.
    s[pos] = static_cast<char>(s[pos] ^ 0x55);
    return s;
  };
  struct Case {
    const char* what;
    std::string data;
    std::string error;
  };
  // Bytes after a member are read as the header of the next one, which is why trailing garbage
  // gives a header error. The offsets count from the end: the last 4 bytes are the length and the
  // 4 before them the CRC.
  const Case cases[] = {
      {"empty", "", "gzip data is truncated"},
      {"not gzip", "hello world, not compressed at all",
       "gzip data is corrupt: incorrect header check"},
      {"cut before the trailer", good.substr(0, good.size() - 8), "gzip data is truncated"},
      {"cut inside the trailer", good.substr(0, good.size() - 1), "gzip data is truncated"},
      {"crc flipped", flip(good.size() - 6), "gzip data is corrupt: incorrect data check"},
      {"size flipped", flip(good.size() - 2), "gzip data is corrupt: incorrect length check"},
      {"trailing garbage", good + "xyz", "gzip data is corrupt: incorrect header check"},
  };
  for (const auto& c : cases) {
    auto r = Gunzip(c.data);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(GunzipTest, EveryPrefixAndEveryFlippedBodyByteFails) {
  const std::string good = Must(Gzip(SampleText(3000), 9));
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(Gunzip(good.substr(0, n)).ok()) << "prefix " << n;
  }
  // Header bytes 4..9 (time, flags for extra data, OS) may legitimately change; from the
  // compressed body on, every change must be caught by the decoder or the checksum.
  for (size_t pos = 10; pos < good.size(); ++pos) {
    std::string s = good;
    s[pos] = static_cast<char>(s[pos] ^ 0x01);
    EXPECT_FALSE(Gunzip(s).ok()) << "byte " << pos;
  }
}

// A cut stream ends in bytes of its body, not in its size field, so the size they seem to
// promise can be anything up to the limit; every cut still fails as truncated.
TEST(GunzipTest, ALargeStreamCutAnywhereFailsAsTruncated) {
  const std::string packed = Must(Gzip(SampleText(size_t{24} << 20), 6));
  for (size_t i = 1; i < 8; ++i) {
    // The view avoids copying the packed data for each cut. Multiplying before dividing keeps the
    // cuts at true eighths.
    auto r = Gunzip(std::string_view(packed).substr(0, packed.size() * i / 8));
    ASSERT_FALSE(r.ok()) << "cut at " << i << "/8";
    EXPECT_EQ(r.error().message(), "gzip data is truncated") << "cut at " << i << "/8";
  }
}

// The limit is inclusive: 50000 bytes pass a limit of 50000 and fail one of 49999.
TEST(GunzipTest, OutputIsBoundedByTheLimit) {
  const std::string text = SampleText(50000);
  const std::string packed = Must(Gzip(text, 6));
  EXPECT_TRUE(Gunzip(packed, text.size()).ok());
  auto r = Gunzip(packed, text.size() - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "gzip data exceeds the size limit of " + std::to_string(text.size() - 1) + " bytes");
}

TEST(GunzipTest, BombStopsAtTheLimit) {
  // 32 MiB of zeros compress to about 32 KiB; the limit stops the expansion early.
  const std::string zeros(size_t{32} << 20, '\0');
  const std::string bomb = Must(Gzip(zeros, 6));
  // Makes sure the input really is small, so the failure below comes from the expanded size and
  // not from the packed one.
  ASSERT_LT(bomb.size(), size_t{64} << 10);
  auto r = Gunzip(bomb, size_t{1} << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "gzip data exceeds the size limit of 1048576 bytes");
}

// Each member alone fits into 1999 bytes; only a count kept across members reaches 2000 and fails.
TEST(GunzipTest, ConcatenatedMembersCountTowardsOneLimit) {
  const std::string part(1000, 'x');
  const std::string two = Must(Gzip(part, 6)) + Must(Gzip(part, 6));
  EXPECT_TRUE(Gunzip(two, 2000).ok());
  EXPECT_FALSE(Gunzip(two, 1999).ok());
}

}  // namespace
}  // namespace plx::compress
