#include "ticker/polytick.h"

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_start.h"
#include "ticker/movingavg.h"
#include "ticker/schedule.h"

namespace plx::ticker {
namespace {

using std::chrono::nanoseconds;
using UnitChan = core::Chan<core::Unit>;

// One subscriber's fields. Everything but `ch` and `name` is read and written only under
// the owning ticker's lock (the analysis cannot name another object's lock here; the
// ticker's functions that touch these fields all require it).
struct SubscriberRecord {
  explicit SubscriberRecord(std::string n) : ch(core::MakeChan<Tick>(1)), name(std::move(n)) {}

  void CloseCh() {
    if (chClosed) return;
    chClosed = true;
    ch->Close();
  }

  const std::shared_ptr<TickChan> ch;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  uint64_t dropped = 0;
  int period = 1;
  int ticksToSkip = 0;
  int minSuccessPct = 0;
  std::optional<movingAverage> successPct;  // present whenever minSuccessPct > 0
};

// The state the ticker task, the Ticker object and the subscriber handles share. The
// handles keep it alive, so a subscriber may unsubscribe after the Ticker is gone.
class TickerCore {
 public:
  std::shared_ptr<SubscriberRecord> Subscribe(const std::string& name, bool dry)
      PLX_EXCLUDES(mux_) {
    auto s = std::make_shared<SubscriberRecord>(name);
    core::MutexLock lk(mux_);
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      SubscriberRecord& old = *it->second;
      s->dropped = old.dropped;
      old.CloseCh();
      // Marked even when its queue was already closed (dry or nuked): its own Unsubscribe
      // must not delete the entry that now belongs to its successor.
      old.unsubscribed = true;
    }
    if (stopChClosed_ || dry) s->CloseCh();
    subscribers_[name] = s;
    return s;
  }

  void Unsubscribe(SubscriberRecord& s) PLX_EXCLUDES(mux_) {
    core::MutexLock lk(mux_);
    if (!s.unsubscribed) {
      s.unsubscribed = true;
      subscribers_.erase(s.name);
    }
    s.CloseCh();
    MaybeFinishLocked();
  }

  void Stop() PLX_EXCLUDES(mux_) {
    {
      core::MutexLock lk(mux_);
      if (stopChClosed_) return;
      stopChClosed_ = true;
      stopCh_->Close();
      MaybeFinishLocked();
    }
    stopCv_.NotifyAll();
  }

  // Waits on `clock` until its monotonic time reaches `deadline` or the ticker is
  // stopped; true when stopped.
  bool StoppedBefore(core::Clock& clock, std::chrono::steady_clock::time_point deadline)
      PLX_EXCLUDES(mux_) {
    core::MutexLock lk(mux_);
    return clock.WaitFor(mux_, stopCv_, deadline - clock.Monotonic(), [this] {
      mux_.AssertHeld();
      return stopChClosed_;
    });
  }

  // Delivers tick t to every started subscriber; false once the ticker is stopped (no
  // tick goes out after Stop).
  bool Deliver(Tick t) PLX_EXCLUDES(mux_) {
    core::MutexLock lk(mux_);
    if (stopChClosed_) return false;
    for (auto& entry : subscribers_) {
      SubscriberRecord& s = *entry.second;
      if (!s.started || s.chClosed) continue;
      if (s.ticksToSkip > 0) {
        --s.ticksToSkip;
        continue;
      }
      s.ticksToSkip = s.period - 1;
      Tick old;
      if (s.ch->TryRecv(old) == core::ChanStatus::kOk) {
        ++s.dropped;
        ++dropped_;
        // A run of losses enters the history once, so the check measures how often the
        // subscriber falls behind rather than for how long.
        if (s.minSuccessPct > 0 && !s.lastTickLost) {
          s.lastTickLost = true;
          const bool wasFull = s.successPct->addSample(false);
          if (wasFull && s.successPct->percentSuccess() < s.minSuccessPct) {
            s.nukedByLostTicks = true;
            s.CloseCh();
            continue;
          }
        }
      } else if (s.minSuccessPct > 0) {
        s.lastTickLost = false;
        s.successPct->addSample(true);
      }
      // The queue has room: it holds one place, emptied above, and only this task sends.
      Tick v = t;
      s.ch->TrySend(v);
    }
    return true;
  }

  void CloseOpenQueues() PLX_EXCLUDES(mux_) {
    core::MutexLock lk(mux_);
    for (auto& entry : subscribers_) entry.second->CloseCh();
  }

  // Runs f() under the ticker's lock and returns its result.
  template <class F>
  auto WithLock(F&& f) const PLX_EXCLUDES(mux_) {
    core::MutexLock lk(mux_);
    return f();
  }

  uint64_t Dropped() const {
    return WithLock([&] {
      mux_.AssertHeld();
      return dropped_;
    });
  }

  std::map<std::string, uint64_t> DroppedDetails() const PLX_EXCLUDES(mux_) {
    core::MutexLock lk(mux_);
    std::map<std::string, uint64_t> out;
    for (const auto& entry : subscribers_) out.emplace(entry.first, entry.second->dropped);
    return out;
  }

  bool IsSubscribed(const std::string& name) const {
    return WithLock([&] {
      mux_.AssertHeld();
      return subscribers_.contains(name);
    });
  }

  bool Stopped() const {
    return WithLock([&] {
      mux_.AssertHeld();
      return stopChClosed_;
    });
  }

  const std::shared_ptr<UnitChan>& StopCh() const { return stopCh_; }

  std::shared_ptr<UnitChan> FinishCh() const {
    return WithLock([&] {
      mux_.AssertHeld();
      return finishCh_;
    });
  }

 private:
  void MaybeFinishLocked() PLX_REQUIRES(mux_) {
    if (!stopChClosed_ || finishChClosed_ || !subscribers_.empty()) return;
    finishChClosed_ = true;
    finishCh_->Close();
  }

  mutable core::Mutex mux_;
  core::CondVar stopCv_;  // notified by Stop, for the ticker task's waits
  absl::flat_hash_map<std::string, std::shared_ptr<SubscriberRecord>> subscribers_
      PLX_GUARDED_BY(mux_);
  const std::shared_ptr<UnitChan> stopCh_ = core::MakeChan<core::Unit>(0);
  const std::shared_ptr<UnitChan> finishCh_ = core::MakeChan<core::Unit>(0);
  bool stopChClosed_ PLX_GUARDED_BY(mux_) = false;
  bool finishChClosed_ PLX_GUARDED_BY(mux_) = false;
  uint64_t dropped_ PLX_GUARDED_BY(mux_) = 0;
};

// Waits until the clock's wall time reaches `slot`; returns the time then, or nothing
// when the ticker is stopped first. Each wait is as long on the monotonic clock as the
// clock says it takes to reach the slot (longer while the process clock catches up after
// a step back), and the slot is checked again after it. A wall clock set back by more than
// a period under a wait would hold the tick back by the whole step: the tick then comes
// when the wait ends, and the schedule starts again from the new time.
std::optional<Tick> AwaitSlot(TickerCore& core, core::Clock& clock, Tick slot, nanoseconds period) {
  for (bool waited = false;; waited = true) {
    const Tick now = clock.Now();
    if (now >= slot || (waited && slot - now > period)) return now;
    if (core.StoppedBefore(clock, clock.Monotonic() + clock.MonotonicUntil(slot))) {
      return std::nullopt;
    }
  }
}

void RunTicker(TickerCore& core, core::Clock& clock, nanoseconds period, nanoseconds offset) {
  const bool aligned = offset >= nanoseconds::zero();
  const Tick start = clock.Now();
  // Ticks fall on the clock's wall time at this position within the period: the offset's,
  // or, not aligned, the start's.
  const nanoseconds phase = aligned ? offset % period : PhaseOf(start, period);
  // The first tick: at once after the alignment, or one period after the start.
  Tick slot = start + std::chrono::duration_cast<Tick::duration>(
                          aligned ? AlignmentDelay(start, period, offset) : period);
  for (;;) {
    const std::optional<Tick> now = AwaitSlot(core, clock, slot, period);
    if (!now || !core.Deliver(*now)) break;
    slot = SlotAfter(*now, period, phase);
  }
  core.CloseOpenQueues();
}

class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerCore> owner, std::shared_ptr<SubscriberRecord> rec)
      : owner_(std::move(owner)), rec_(std::move(rec)) {}
  ~SubscriberImpl() override { Unsubscribe(); }

  std::shared_ptr<TickChan> C() override {
    owner_->WithLock([&] { rec_->started = true; });
    return rec_->ch;
  }

  const std::string& Name() const override { return rec_->name; }

  void Nuke() override {
    owner_->WithLock([&] { rec_->CloseCh(); });
  }

  void NukeOnDroppedRate(int minSuccessPct) override {
    if (minSuccessPct < 0) throw core::ProgrammingError("polytick: negative minimum success rate");
    owner_->WithLock([&] {
      rec_->minSuccessPct = minSuccessPct;
      rec_->lastTickLost = false;
      if (minSuccessPct > 0) {
        rec_->successPct.emplace();
      } else {
        rec_->successPct.reset();
      }
    });
  }

  bool NukedByDroppedRate() const override {
    return owner_->WithLock([&] { return rec_->nukedByLostTicks; });
  }

  void SetPeriod(int period, int ticksToSkip) override {
    if (period < 1) throw core::ProgrammingError("polytick: subscriber period below 1");
    if (ticksToSkip < 0) throw core::ProgrammingError("polytick: negative ticks to skip");
    owner_->WithLock([&] {
      rec_->period = period;
      rec_->ticksToSkip = ticksToSkip;
    });
  }

  void Unsubscribe() override { owner_->Unsubscribe(*rec_); }

 private:
  const std::shared_ptr<TickerCore> owner_;
  const std::shared_ptr<SubscriberRecord> rec_;
};

class TickerImpl final : public Ticker {
 public:
  TickerImpl(nanoseconds period, nanoseconds offset, core::Clock& clock)
      : core_(std::make_shared<TickerCore>()),
        task_(core::NewThread(
            [core = core_, &clock, period, offset] { RunTicker(*core, clock, period, offset); },
            {core::kSmallStackBytes})) {}

  ~TickerImpl() override {
    core_->Stop();
    task_.join();
    core::MutexLock lk(watchersMu_);
    for (core::Thread& w : watchers_) w.join();
  }

  uint64_t Dropped() const override { return core_->Dropped(); }
  std::map<std::string, uint64_t> DroppedDetails() const override {
    return core_->DroppedDetails();
  }
  std::unique_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return std::make_unique<SubscriberImpl>(core_, core_->Subscribe(name, true));
  }
  std::shared_ptr<UnitChan> FinishCh() const override { return core_->FinishCh(); }
  bool IsSubscribed(const std::string& name) const override { return core_->IsSubscribed(name); }
  void Stop() override { core_->Stop(); }
  std::shared_ptr<UnitChan> StopCh() const override { return core_->StopCh(); }
  bool Stopped() const override { return core_->Stopped(); }
  std::unique_ptr<Subscriber> Subscribe(const std::string& name) override {
    return std::make_unique<SubscriberImpl>(core_, core_->Subscribe(name, false));
  }

  Ticker& WithContext(const core::CancelToken& token) override {
    if (token.Cancelled()) {
      core_->Stop();
      return *this;
    }
    core::MutexLock lk(watchersMu_);
    if (core_->Stopped()) return *this;
    watchers_.push_back(core::NewThread(
        [core = core_, done = token.Done()] {
          core::Unit cancelled, stopped;
          bool ok1, ok2;
          core::Select(core::OnRecv(done, cancelled, ok1),
                       core::OnRecv(core->StopCh(), stopped, ok2));
          core->Stop();  // nothing more when the ticker was stopped already
        },
        {core::kSmallStackBytes}));
    return *this;
  }

 private:
  const std::shared_ptr<TickerCore> core_;
  core::Thread task_;
  core::Mutex watchersMu_;
  std::vector<core::Thread> watchers_ PLX_GUARDED_BY(watchersMu_);
};

}  // namespace

std::shared_ptr<Ticker> New(nanoseconds period, nanoseconds offset, core::Clock& clock) {
  if (period <= nanoseconds::zero()) throw core::ProgrammingError("polytick: period not positive");
  return std::make_shared<TickerImpl>(period, offset, clock);
}

}  // namespace plx::ticker
