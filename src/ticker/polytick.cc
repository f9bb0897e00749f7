#include "ticker/polytick.h"

#include <absl/container/flat_hash_map.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ticker/movingavg.h"
#include "ticker/schedule.h"

namespace plx::ticker {
namespace {

using std::chrono::nanoseconds;
using UnitChan = core::Chan<core::Unit>;

// One subscriber's fields. Everything but `ch` and `name` is read and written only under
// the owning ticker's lock.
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
  std::shared_ptr<SubscriberRecord> Subscribe(const std::string& name, bool dry) {
    auto s = std::make_shared<SubscriberRecord>(name);
    std::lock_guard lk(mux_);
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

  void Unsubscribe(SubscriberRecord& s) {
    std::lock_guard lk(mux_);
    if (!s.unsubscribed) {
      s.unsubscribed = true;
      subscribers_.erase(s.name);
    }
    s.CloseCh();
    MaybeFinishLocked();
  }

  void Stop() {
    std::lock_guard lk(mux_);
    if (stopChClosed_) return;
    stopChClosed_ = true;
    stopCh_->Close();
    MaybeFinishLocked();
  }

  // Delivers tick t to every started subscriber; false once the ticker is stopped (no
  // tick goes out after Stop).
  bool Deliver(Tick t) {
    std::lock_guard lk(mux_);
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

  void CloseOpenQueues() {
    std::lock_guard lk(mux_);
    for (auto& entry : subscribers_) entry.second->CloseCh();
  }

  // Runs f() under the ticker's lock and returns its result.
  template <class F>
  auto WithLock(F&& f) const {
    std::lock_guard lk(mux_);
    return f();
  }

  uint64_t Dropped() const {
    return WithLock([&] { return dropped_; });
  }

  std::map<std::string, uint64_t> DroppedDetails() const {
    std::lock_guard lk(mux_);
    std::map<std::string, uint64_t> out;
    for (const auto& entry : subscribers_) out.emplace(entry.first, entry.second->dropped);
    return out;
  }

  bool IsSubscribed(const std::string& name) const {
    return WithLock([&] { return subscribers_.contains(name); });
  }

  bool Stopped() const {
    return WithLock([&] { return stopChClosed_; });
  }

  const std::shared_ptr<UnitChan>& StopCh() const { return stopCh_; }

  std::shared_ptr<UnitChan> FinishCh() const {
    return WithLock([&] { return finishCh_; });
  }

 private:
  void MaybeFinishLocked() {
    if (!stopChClosed_ || finishChClosed_ || !subscribers_.empty()) return;
    finishChClosed_ = true;
    finishCh_->Close();
  }

  mutable std::mutex mux_;
  absl::flat_hash_map<std::string, std::shared_ptr<SubscriberRecord>> subscribers_;
  const std::shared_ptr<UnitChan> stopCh_ = core::MakeChan<core::Unit>(0);
  const std::shared_ptr<UnitChan> finishCh_ = core::MakeChan<core::Unit>(0);
  bool stopChClosed_ = false;
  bool finishChClosed_ = false;
  uint64_t dropped_ = 0;
};

// Waits until `deadline` or until the ticker is stopped; true when stopped.
bool StoppedBefore(const TickerCore& core, std::chrono::steady_clock::time_point deadline) {
  core::Unit u;
  const auto left = deadline - std::chrono::steady_clock::now();
  return core.StopCh()->RecvFor(u, left) == core::ChanStatus::kClosed;
}

void RunTicker(TickerCore& core, nanoseconds period, nanoseconds offset) {
  const bool aligned = offset >= nanoseconds::zero();
  // The schedule is anchored on the instant aimed at, not on when the wait ended, so the
  // wake-up delay of the alignment does not shift every later tick.
  auto anchor = std::chrono::steady_clock::now();
  if (aligned) {
    anchor += AlignmentDelay(std::chrono::system_clock::now(), period, offset);
    if (StoppedBefore(core, anchor)) {
      core.CloseOpenQueues();
      return;
    }
  }
  auto next = anchor + period;
  bool running = !aligned || core.Deliver(std::chrono::system_clock::now());
  while (running) {
    if (StoppedBefore(core, next)) break;
    running = core.Deliver(std::chrono::system_clock::now());
    next = NextSlot(next, std::chrono::steady_clock::now(), period);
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
  TickerImpl(nanoseconds period, nanoseconds offset)
      : core_(std::make_shared<TickerCore>()),
        task_([core = core_, period, offset] { RunTicker(*core, period, offset); }) {}

  ~TickerImpl() override {
    core_->Stop();
    task_.join();
    std::lock_guard lk(watchersMu_);
    for (std::thread& w : watchers_) w.join();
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
    std::lock_guard lk(watchersMu_);
    if (core_->Stopped()) return *this;
    watchers_.emplace_back([core = core_, done = token.Done()] {
      core::Unit cancelled, stopped;
      bool ok1, ok2;
      core::Select(core::OnRecv(done, cancelled, ok1), core::OnRecv(core->StopCh(), stopped, ok2));
      core->Stop();  // nothing more when the ticker was stopped already
    });
    return *this;
  }

 private:
  const std::shared_ptr<TickerCore> core_;
  std::thread task_;
  std::mutex watchersMu_;
  std::vector<std::thread> watchers_;
};

}  // namespace

std::shared_ptr<Ticker> New(nanoseconds period, nanoseconds offset) {
  if (period <= nanoseconds::zero()) throw core::ProgrammingError("polytick: period not positive");
  return std::make_shared<TickerImpl>(period, offset);
}

}  // namespace plx::ticker
