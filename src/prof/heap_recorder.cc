#include "prof/heap_recorder.h"

#include <atomic>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/thread_random.h"
#include "prof/heap_sampler.h"
#include "prof/stack_capture.h"

namespace plx::prof {

namespace heap_internal {
std::atomic<bool> gSampling{false};
}  // namespace heap_internal

namespace {

using heap_internal::gSampling;

constexpr int kMaxDepth = 64;

struct Counts {
  int64_t allocObjects = 0;
  int64_t allocBytes = 0;
  int64_t inuseObjects = 0;
  int64_t inuseBytes = 0;
};

struct LiveBlock {
  Counts* counts;  // the entry of its stack; map nodes do not move
  int64_t size;
};

// Everything behind the switch. Created by the first Start and never destroyed: the
// operators may run during the process's exit, after static destructors.
struct Sampler {
  core::Mutex mu;
  bool on PLX_GUARDED_BY(mu) = false;
  std::map<std::vector<uintptr_t>, Counts> stacks PLX_GUARDED_BY(mu);
  std::unordered_map<const void*, LiveBlock> live PLX_GUARDED_BY(mu);
};

std::atomic<Sampler*> gSampler{nullptr};
std::atomic<int64_t> gRate{kHeapSampleBytes};
std::atomic<bool> gClaimed{false};

// How many live samples hash to each bucket (changed under the sampler's lock). A free
// whose bucket is empty skips the lock: most frees while profiling are of unsampled blocks.
constexpr size_t kFilterBuckets = size_t{1} << 16;
std::atomic<uint16_t> gFilter[kFilterBuckets];

size_t Bucket(const void* p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return static_cast<size_t>((v >> 4) * 0x9E3779B97F4A7C15ULL >> 48) & (kFilterBuckets - 1);
}

// Per thread: the guard against sampling our own allocations (and re-entering the lock),
// and the bytes left until the next sample.
constinit thread_local bool tBusy = false;
constinit thread_local bool tPrimed = false;
constinit thread_local int64_t tUntilSample = 0;

class BusyScope {
 public:
  BusyScope() : was_(tBusy) { tBusy = true; }
  ~BusyScope() { tBusy = was_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool was_;
};

// Bytes until the next sample: exponential with mean gRate, so that each byte is sampled
// with the same chance whatever the allocation sizes.
int64_t NextInterval() {
  // A uniform in (0, 1] from the top 53 bits.
  double u = (static_cast<double>(core::ThreadRandom() >> 11) + 1.0) * (1.0 / 9007199254740992.0);
  double d = -std::log(u) * static_cast<double>(gRate.load(std::memory_order_relaxed));
  if (d < 1) return 1;
  if (d > 1e15) return static_cast<int64_t>(1e15);
  return static_cast<int64_t>(d);
}

void Record(Sampler& s, const void* p, int64_t size, const uintptr_t* frames, int depth) {
  core::MutexLock lock(s.mu);
  if (!s.on) return;  // stopped meanwhile
  std::atomic<uint16_t>& bucket = gFilter[Bucket(p)];
  if (bucket.load(std::memory_order_relaxed) == UINT16_MAX) return;  // cannot track its free
  Counts& c = s.stacks[std::vector<uintptr_t>(frames, frames + depth)];
  c.allocObjects += 1;
  c.allocBytes += size;
  c.inuseObjects += 1;
  c.inuseBytes += size;
  s.live[p] = LiveBlock{&c, size};
  bucket.fetch_add(1, std::memory_order_relaxed);
}

// Clears every sample; the caller holds the lock and has the busy guard set.
void Forget(Sampler& s) PLX_REQUIRES(s.mu) {
  s.live.clear();
  s.stacks.clear();
  for (auto& b : gFilter) b.store(0, std::memory_order_relaxed);
}

// Scales a sampled count and size up to an estimate of what was allocated: a block of
// `avg` bytes is sampled with chance 1 - exp(-avg/rate).
std::pair<int64_t, int64_t> Unsampled(int64_t objects, int64_t bytes, int64_t rate) {
  if (objects == 0 || bytes == 0) return {objects, bytes};
  double avg = static_cast<double>(bytes) / static_cast<double>(objects);
  double scale = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(rate)));
  return {static_cast<int64_t>(std::llround(static_cast<double>(objects) * scale)),
          static_cast<int64_t>(std::llround(static_cast<double>(bytes) * scale))};
}

class HeapRecorder final : public Recorder {
 public:
  HeapRecorder(core::Clock& clock, int64_t rate)
      : clock_(clock), rate_(rate > 0 ? rate : kHeapSampleBytes) {}
  ~HeapRecorder() override { Stop(); }

  core::Error Start() override {
    if (!heap_internal::kHooksReplaced) return core::Error(kHeapUnavailable);
    bool expected = false;
    if (!gClaimed.compare_exchange_strong(expected, true)) return core::Error(kHeapInUse);
    BusyScope busy;
    Sampler* s = gSampler.load(std::memory_order_acquire);
    if (s == nullptr) {
      s = new Sampler;
      gSampler.store(s, std::memory_order_release);
    }
    WarmUpStackCapture();
    gRate.store(rate_, std::memory_order_relaxed);
    {
      core::MutexLock lock(s->mu);
      Forget(*s);
      s->on = true;
    }
    gSampling.store(true, std::memory_order_release);
    running_ = true;
    return core::Error();
  }

  core::Result<RawProfile> Collect() override {
    RawProfile p;
    p.sampleTypes = {{"alloc_objects", "count"},
                     {"alloc_space", "bytes"},
                     {"inuse_objects", "count"},
                     {"inuse_space", "bytes"}};
    p.periodType = {"space", "bytes"};
    p.period = rate_;
    p.defaultSampleType = "inuse_space";
    p.timeNanos = EpochNanos(clock_.Now());
    Sampler* s = gSampler.load(std::memory_order_acquire);
    if (!running_ || s == nullptr) return p;
    // Copy under the lock with sampling of this thread held off: the copies allocate, and
    // the sampler would otherwise wait for the lock this thread holds.
    std::vector<std::pair<std::vector<uintptr_t>, Counts>> copy;
    {
      BusyScope busy;
      core::MutexLock lock(s->mu);
      copy.reserve(s->stacks.size());
      for (const auto& [stack, c] : s->stacks) copy.emplace_back(stack, c);
    }
    p.samples.reserve(copy.size());
    for (auto& [stack, c] : copy) {
      auto [allocObjects, allocBytes] = Unsampled(c.allocObjects, c.allocBytes, rate_);
      auto [inuseObjects, inuseBytes] = Unsampled(c.inuseObjects, c.inuseBytes, rate_);
      p.samples.push_back(
          RawSample{std::move(stack), {allocObjects, allocBytes, inuseObjects, inuseBytes}, {}});
    }
    return p;
  }

  void Stop() override {
    if (!running_) return;
    gSampling.store(false, std::memory_order_release);
    Sampler* s = gSampler.load(std::memory_order_acquire);
    {
      BusyScope busy;
      core::MutexLock lock(s->mu);
      s->on = false;
      Forget(*s);
    }
    running_ = false;
    gClaimed.store(false);
  }

 private:
  core::Clock& clock_;
  const int64_t rate_;
  bool running_ = false;
};

}  // namespace

namespace heap_internal {

void OnAllocate(void* p, size_t size) {
  if (tBusy) return;
  if (!tPrimed) {
    tPrimed = true;
    tUntilSample = NextInterval();
  }
  tUntilSample -= static_cast<int64_t>(size);
  if (tUntilSample > 0) return;
  tUntilSample = NextInterval();
  Sampler* s = gSampler.load(std::memory_order_acquire);
  if (s == nullptr) return;
  BusyScope busy;
  uintptr_t frames[kMaxDepth];
  // Skipping this function leaves the allocation operator as the innermost frame.
  int depth = CaptureStack(frames, kMaxDepth, 1);
  Record(*s, p, static_cast<int64_t>(size), frames, depth);
}

void OnFree(void* p) {
  if (tBusy) return;  // the sampler's own blocks, never sampled
  if (gFilter[Bucket(p)].load(std::memory_order_relaxed) == 0) return;
  Sampler* s = gSampler.load(std::memory_order_acquire);
  if (s == nullptr) return;
  BusyScope busy;
  core::MutexLock lock(s->mu);
  auto it = s->live.find(p);
  if (it == s->live.end()) return;
  it->second.counts->inuseObjects -= 1;
  it->second.counts->inuseBytes -= it->second.size;
  s->live.erase(it);
  gFilter[Bucket(p)].fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace heap_internal

std::unique_ptr<Recorder> MakeHeapRecorder(core::Clock& clock, int64_t sampleBytes) {
  return std::make_unique<HeapRecorder>(clock, sampleBytes);
}

bool HeapHooksAvailable() {
  return heap_internal::kHooksReplaced;
}

}  // namespace plx::prof
