// Decoder throughput: DecodeProtoLine per line, a full text datagram, and the binary
// message decoder per sample.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ingest/bin_proto.h"
#include "ingest/proto_line.h"

namespace plx::ingest {
namespace {

// Lines as local agents send them: host ids, dotted names, counters, gauges, timers.
const std::vector<std::string>& TypicalLines() {
  static const std::vector<std::string> lines = {
      "cpu.load 1.5",
      "42 cpu.load.avg1 0.75 g",
      "web.requests.count 3 c",
      "1234567 db.query.time 250ms t",
      "hits.sampled 3 c @0.1",
      "agents.all.disk.bytes_written 123456789 d",
      "9001 net.if.eth0.rx_bytes 98765432.5",
      "queue.depth 17 g",
  };
  return lines;
}

void BM_DecodeProtoLine(benchmark::State& state) {
  const auto& lines = TypicalLines();
  size_t i = 0;
  for (auto _ : state) {
    auto r = DecodeProtoLine(lines[i]);
    benchmark::DoNotOptimize(r);
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeProtoLine);

void BM_DecodeTextDatagram(benchmark::State& state) {
  std::string datagram;
  for (size_t i = 0; datagram.size() < 4000; ++i) {
    const std::string& l = TypicalLines()[i % TypicalLines().size()];
    if (datagram.size() + l.size() + 1 > 4064) break;
    datagram += l + "\n";
  }
  size_t lines = 0;
  for (auto _ : state) {
    metric::ObservationBatch batch;
    DecodeTextDatagram(datagram, core::Ts(1), batch, [](const core::Error&) {});
    lines += batch.size();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_DecodeTextDatagram);

// Twenty counter lines with names of 30 to 60 bytes, the throughput bench's datagram.
std::string TwentyLongNames() {
  std::string d;
  for (int i = 0; i < 20; ++i) {
    std::string name = "bench.throughput.k" + std::to_string(i) + ".";
    while (name.size() < 30 + static_cast<size_t>(i * 3 % 31)) name += 'a' + name.size() % 26;
    d += name + " 1 c\n";
  }
  return d;
}

// A fresh batch per datagram, as when nothing is recycled.
void BM_DecodeLongNamesFresh(benchmark::State& state) {
  const std::string datagram = TwentyLongNames();
  for (auto _ : state) {
    metric::ObservationBatch batch;
    DecodeTextDatagram(datagram, core::Ts(1), batch, [](const core::Error&) {});
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 20));
}
BENCHMARK(BM_DecodeLongNamesFresh);

// The read loop's steady state: each batch built in the storage of a recycled one.
void BM_DecodeLongNamesRecycled(benchmark::State& state) {
  const std::string datagram = TwentyLongNames();
  BatchBuilder builder;
  for (auto _ : state) {
    builder.Start();
    DecodeTextDatagram(datagram, core::Ts(1), builder, [](const core::Error&) {});
    metric::ObservationBatch batch = builder.Finish();
    benchmark::DoNotOptimize(batch);
    metric::RecycleBatch(std::move(batch));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 20));
}
BENCHMARK(BM_DecodeLongNamesRecycled);

// A full message: as many samples with names of the given length as fit in 7735 bytes.
std::vector<uint8_t> FullMessage(size_t nameLength) {
  std::vector<metric::Observation> obs;
  size_t size = kBinaryHeaderSize;
  for (int i = 0; size + kBinarySampleFixedSize + nameLength <= kMaxBinaryMessage; ++i) {
    metric::Observation o;
    o.Name = std::to_string(i);
    o.Name.insert(o.Name.begin(), 'm');
    o.Name.resize(nameLength, 'x');
    o.Value = i * 1.25;
    o.Type = "cdg"[i % 3];
    obs.push_back(o);
    size += kBinarySampleFixedSize + nameLength;
  }
  std::vector<uint8_t> m;
  AppendBinaryMessage(42, core::Ts(1600000000), obs, m);
  return m;
}

void BM_DecodeBinary(benchmark::State& state) {
  const std::vector<uint8_t> message = FullMessage(static_cast<size_t>(state.range(0)));
  size_t samples = 0;
  metric::ObservationBatch batch;
  for (auto _ : state) {
    batch.clear();  // the listener starts each receive with a fresh batch; keep its memory here
    if (decodeObservationsBin(message, batch)) state.SkipWithError("decode failed");
    samples += batch.size();
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples));
}
// Names that fit the short-string buffer (12 bytes) and names that need a heap copy (28).
BENCHMARK(BM_DecodeBinary)->Arg(12)->Arg(28);

void BM_DecodeBinaryFreshBatch(benchmark::State& state) {
  const std::vector<uint8_t> message = FullMessage(static_cast<size_t>(state.range(0)));
  size_t samples = 0;
  for (auto _ : state) {
    metric::ObservationBatch batch;
    if (decodeObservationsBin(message, batch)) state.SkipWithError("decode failed");
    samples += batch.size();
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples));
}
BENCHMARK(BM_DecodeBinaryFreshBatch)->Arg(12)->Arg(28);

}  // namespace
}  // namespace plx::ingest
