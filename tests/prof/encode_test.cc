/*
 * Follows a profile from raw samples to compressed bytes. The writer is checked against exact byte
 * strings, the symbol lookup against functions defined here, and the finished encoding through
 * Go's pprof tool. KnownProfile joins real stacks to fixed values, so its totals can be worked out
 * beforehand; the recorder tests feed in live samples and allow a range. A profile that was read
 * back must pass PLX_ASSERT_READ_BACK before its contents are used, because without Go, or after a
 * failed read, it holds no samples.
 */
#include "prof/encode.h"

#include <execinfo.h>
#include <gtest/gtest.h>

#include <chrono>

#include "compress/gzip.h"
#include "pprof_reader.h"
#include "prof/cpu_recorder.h"
#include "prof/heap_recorder.h"
#include "prof/proto_writer.h"
#include "prof/spin.h"
#include "prof/stack_table.h"
#include "read_back.h"

namespace plx::prof {
namespace {

// Two test functions whose stacks the profiles carry; static, so that only the full symbol
// table names them.
// The caller's stack from the caller on (sanitizers put their own frames before it).
__attribute__((noinline)) static std::vector<uintptr_t> CallersStack() {
  // The return address lies in the function that called this one and marks where the stack is to
  // begin, which leaves this helper's own frame out.
  std::vector<uintptr_t> s = CallerStack(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  asm volatile("");  // keeps the call above from becoming a tail call
  return s;
}

__attribute__((noinline)) static std::vector<uintptr_t> CapturedInLeafForProfile() {
  std::vector<uintptr_t> out = CallersStack();
  asm volatile("");
  return out;
}

// Adds one known frame above the leaf: in the stack returned, entry 0 lies in
// CapturedInLeafForProfile and entry 1 here.
__attribute__((noinline)) static std::vector<uintptr_t> OuterCallerForProfile() {
  std::vector<uintptr_t> s = CapturedInLeafForProfile();
  asm volatile("");
  return s;
}

// Both samples end in CapturedInLeafForProfile but only the first passes through
// OuterCallerForProfile, so the leaf totals 7 + 3 = 10 and 7000 + 3000 = 10000, and the outer
// function 7 and 7000.
RawProfile KnownProfile() {
  RawProfile p;
  p.sampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.periodType = {"contentions", "count"};
  p.period = 1;
  p.timeNanos = 1700000000000000000;
  p.durationNanos = 30000000000;
  p.samples.push_back({OuterCallerForProfile(), {7, 7000}, {{"thread", "sender"}}});
  p.samples.push_back({CapturedInLeafForProfile(), {3, 3000}, {}});
  return p;
}

TEST(ProtoWriterTest, EncodesVarintsLengthsAndPackedFields) {
  struct Case {
    const char* what;
    void (*write)(ProtoWriter&);
    std::string want;
  };
  // A tag is the field number shifted left by three plus the wire type, so field 2 as a varint is
  // 0x10 and field 16 gives 128, which no longer fits in seven bits. A varint holds seven bits a
  // byte, lowest first: 300 is 0x2c with the continuation bit, 0xac, then 0x02. The expected value
  // that contains a zero byte needs its explicit length, or the string would end there.
  const Case cases[] = {
      {"small varint", [](ProtoWriter& w) { w.Uint64(1, 1); }, std::string("\x08\x01", 2)},
      {"two-byte varint", [](ProtoWriter& w) { w.Uint64(2, 300); }, "\x10\xac\x02"},
      {"negative as ten bytes", [](ProtoWriter& w) { w.Int64(1, -1); },
       "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
      {"zero left out", [](ProtoWriter& w) { w.Int64(9, 0); }, ""},
      {"empty string kept", [](ProtoWriter& w) { w.Bytes(6, ""); }, std::string("\x32\x00", 2)},
      {"string", [](ProtoWriter& w) { w.Bytes(6, "ab"); },
       "\x32\x02"
       "ab"},
      {"packed",
       [](ProtoWriter& w) {
         // 150 takes two bytes, so the length written is 3, the bytes of the payload and not the
         // number of values.
         const uint64_t v[] = {1, 150};
         w.PackedUint64(1, v);
       },
       "\x0a\x03\x01\x96\x01"},
      {"field 16 needs a two-byte tag", [](ProtoWriter& w) { w.Uint64(16, 1); }, "\x80\x01\x01"},
  };
  for (const Case& c : cases) {
    ProtoWriter w;
    c.write(w);
    EXPECT_EQ(w.data(), c.want) << c.what;
  }
}

TEST(SymbolizerTest, NamesStaticFunctionsDemangledWithTheirMapping) {
  Symbolizer symbols;
  std::vector<uintptr_t> stack = OuterCallerForProfile();
  ASSERT_GE(stack.size(), 2u);
  const Symbol& leaf = symbols.Lookup(stack[0]);
  EXPECT_NE(leaf.name.find("CapturedInLeafForProfile()"), std::string::npos) << leaf.name;
  EXPECT_NE(leaf.systemName, leaf.name);  // the mangled form is kept apart
  // A caller's entry is the address its call returns to, which can already lie past the end of the
  // function; one byte back is inside the call.
  const Symbol& caller = symbols.Lookup(stack[1] - 1);
  EXPECT_NE(caller.name.find("OuterCallerForProfile()"), std::string::npos) << caller.name;
  // The index is -1 when no mapping holds the address, and the cast below would turn that into a
  // huge subscript.
  ASSERT_GE(leaf.mapping, 0);
  const Mapping& m = symbols.Mappings()[static_cast<size_t>(leaf.mapping)];
  EXPECT_NE(m.file.find("prof_test"), std::string::npos) << m.file;
  EXPECT_FALSE(m.buildId.empty());
  // A libc function is named from the library's own tables.
  const Symbol& libc = symbols.Lookup(reinterpret_cast<uintptr_t>(&::backtrace));
  EXPECT_NE(libc.name.find("backtrace"), std::string::npos) << libc.name;
  // No code is mapped at address 1, so the lookup must give an empty name and no mapping.
  EXPECT_EQ(symbols.Lookup(1).name, "");
  EXPECT_EQ(symbols.Lookup(1).mapping, -1);
}

TEST(EncodeTest, OutputIsGzipOfTheMessage) {
  Symbolizer symbols;
  RawProfile p = KnownProfile();
  core::Result<std::string> gz = EncodeProfile(p, symbols);
  ASSERT_TRUE(gz.ok()) << gz.error().message();
  core::Result<std::string> plain = compress::Gunzip(gz.value());
  ASSERT_TRUE(plain.ok());
  // Comparing after decompression ties the test to the message and not to the exact bytes the
  // compressor emits.
  EXPECT_EQ(plain.value(), SerializeProfile(p, symbols));
}

TEST(EncodeTest, IndependentReaderNamesTheFunctionsWithTheirValues) {
  test_support::ReadProfile r = EncodeAndRead(KnownProfile());
  PLX_ASSERT_READ_BACK(r);
  // Position 0 means the header line has to start with these types in this order; text after them
  // is accepted.
  EXPECT_EQ(r.sampleTypes.find("contentions/count delay/nanoseconds"), 0u) << r.sampleTypes;
  ASSERT_EQ(r.samples.size(), 2u) << r.text;
  EXPECT_EQ(r.Total("CapturedInLeafForProfile", 0), 10) << r.text;
  EXPECT_EQ(r.Total("CapturedInLeafForProfile", 1), 10000);
  EXPECT_EQ(r.Total("OuterCallerForProfile", 1), 7000);
  EXPECT_NE(r.samples[0].functions.at(0).find("CapturedInLeafForProfile"), std::string::npos);
}

// What the recorders capture reads back too: a busy function leads a CPU profile, and a
// function's live allocations are found under it in a heap profile.
__attribute__((noinline)) static void AllocateForHeapProfile(std::vector<char*>& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(new char[1024]);
  asm volatile("" ::: "memory");
}

TEST(EncodeTest, IndependentReaderFindsTheBusyFunctionInACpuProfile) {
  std::unique_ptr<Recorder> rec = MakeCpuRecorder();
  ASSERT_TRUE(rec->Start().ok());
  testing::SpinOnCpuForTest(std::chrono::milliseconds(600));
  core::Result<RawProfile> p = rec->Collect();
  rec->Stop();
  ASSERT_TRUE(p.ok());
  test_support::ReadProfile r = EncodeAndRead(p.value());
  PLX_ASSERT_READ_BACK(r);
  EXPECT_EQ(r.sampleTypes.find("samples/count cpu/nanoseconds"), 0u) << r.sampleTypes;
  int64_t total = 0;
  for (const test_support::ReadSample& s : r.samples) total += s.values.at(0);
  // 600 ms of this thread's CPU at 100 samples a second: most samples are in the spin.
  EXPECT_GE(r.Total("SpinOnCpuForTest", 0), 20) << r.text;
  EXPECT_GE(2 * r.Total("SpinOnCpuForTest", 0), total) << r.text;
  // Each sample stands for 10'000'000 ns, so 60 samples must read as 600'000'000.
  EXPECT_EQ(r.Total("SpinOnCpuForTest", 1), r.Total("SpinOnCpuForTest", 0) * 10000000);
}

TEST(EncodeTest, IndependentReaderFindsLiveAllocationsInAHeapProfile) {
  if (!HeapHooksAvailable()) GTEST_SKIP() << "the sanitizer owns the allocator";
  constexpr size_t kBlocks = 4096;
  constexpr int64_t kBytes = kBlocks * 1024;
  std::vector<char*> blocks;
  // Reserved before recording starts: a vector growing inside AllocateForHeapProfile would
  // allocate and free buffers under that name, and the allocated and live bytes compared at the
  // end could differ.
  blocks.reserve(kBlocks);
  std::unique_ptr<Recorder> rec = MakeHeapRecorder();
  ASSERT_TRUE(rec->Start().ok());
  AllocateForHeapProfile(blocks, kBlocks);
  core::Result<RawProfile> p = rec->Collect();
  rec->Stop();
  // The blocks are freed only after Collect, which has to see them live.
  for (char* b : blocks) delete[] b;
  ASSERT_TRUE(p.ok());
  test_support::ReadProfile r = EncodeAndRead(p.value());
  PLX_ASSERT_READ_BACK(r);
  EXPECT_EQ(r.sampleTypes.find("alloc_objects/count alloc_space/bytes inuse_objects/count"), 0u)
      << r.sampleTypes;
  // Index 3 holds the live bytes and index 1 all bytes allocated. The 4096 blocks of 1024 bytes
  // make 4,194,304, and as the recorder samples, anything from half to twice that passes.
  const int64_t inuse = r.Total("AllocateForHeapProfile", 3);
  EXPECT_GE(inuse, kBytes / 2) << r.text;
  EXPECT_LE(inuse, kBytes * 2) << r.text;
  EXPECT_EQ(r.Total("AllocateForHeapProfile", 1), inuse);
}

}  // namespace
}  // namespace plx::prof
