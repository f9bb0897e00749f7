/*
 * Builds count-only profiles of threads from two sources. ThreadRecorder gathers the current
 * stacks at each Collect and groups equal ones; ThreadCreateRecorder reads a process-wide table,
 * filled by the hook that RecordThreadStarts installs. Start and Stop do nothing in either, so
 * creation counts build up whether or not a recorder exists.
 */
#include "prof/thread_recorders.h"

#include <chrono>

#include "absl/container/flat_hash_map.h"
#include "core/thread_start.h"
#include "proc/stack.h"
#include "prof/stack_table.h"

namespace plx::prof {

namespace {

StackTable& CreationTable() {
  static StackTable* table = new StackTable();  // used by threads until the process ends
  return *table;
}

RawProfile CountProfile(const char* type, std::vector<RawSample> samples) {
  RawProfile p;
  p.sampleTypes = {{type, "count"}};
  p.periodType = {type, "count"};
  // Each event counts as itself: a period of 1 means no scaling.
  p.period = 1;
  p.timeNanos = EpochNanos(std::chrono::system_clock::now());
  p.samples = std::move(samples);
  return p;
}

class ThreadRecorder final : public Recorder {
 public:
  core::Error Start() override { return core::Error(); }
  core::Result<RawProfile> Collect() override {
    std::vector<proc::ThreadFrames> threads;
    if (core::Error err = proc::AllThreadFrames(threads, std::chrono::milliseconds(200)))
      return err.Wrap("prof: gathering thread stacks");
    absl::flat_hash_map<std::vector<uintptr_t>, int64_t> counts;
    for (proc::ThreadFrames& t : threads)
      if (t.answered && !t.frames.empty()) ++counts[std::move(t.frames)];
    std::vector<RawSample> samples;
    samples.reserve(counts.size());
    // Three threads with stacks A, A and B give two samples, with values 2 and 1.
    for (auto& [stack, n] : counts) samples.push_back({stack, {n}, {}});
    return CountProfile("thread", std::move(samples));
  }
  void Stop() override {}
};

class ThreadCreateRecorder final : public Recorder {
 public:
  core::Error Start() override { return core::Error(); }
  core::Result<RawProfile> Collect() override {
    // Passing false leaves out the value total, so each sample has one number to match the single
    // sample type CountProfile declares.
    return CountProfile("threadcreate", CreationTable().Samples(false));
  }
  void Stop() override {}
};

}  // namespace

void RecordThreadStarts() {
  // Recorded from core::NoteThreadStart's caller on: the noting call is left out.
  core::SetThreadStartHook([](uintptr_t from) { CreationTable().Add(from, 1, 0); });
}

std::unique_ptr<Recorder> NewThreadRecorder() {
  return std::make_unique<ThreadRecorder>();
}

std::unique_ptr<Recorder> NewThreadCreateRecorder() {
  return std::make_unique<ThreadCreateRecorder>();
}

}  // namespace plx::prof
