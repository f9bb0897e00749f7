// Chan<T>: a bounded, closeable queue between tasks, and Select over several of them.
//
// Capacity 0 is a hand-over: a sender waits until a receiver has taken its value.
// SendWithoutWake buffers a value without waking a receiver, for producers that send in
// bursts; they call WakeReceiver once the burst is over.
// Closing tells receivers that no more input comes: they drain what is buffered and then
// see kClosed (or nullopt from Recv). Sending on a closed channel delivers nothing and
// reports kClosed / false. A null channel in a Select case is never ready.
//
// Threads: every operation is safe from any thread. All channels share one process-wide
// lock, so Select can look at several channels atomically; every wait is on a condition
// variable of its own waiter, so a wake-up goes to exactly the task that can go on. A
// wake-up decided under the lock is delivered just after the lock is released, so that
// the woken task, which may run at once on the waker's core, finds the lock free.
// Ownership: the channel must outlive every operation on it (share it by shared_ptr).
//
// Blocking hook: when set (SetBlockingHook), every send, receive or select that had to
// wait reports, after the wait and with no lock held, which kind of wait it was and how
// long it lasted on the monotonic clock (a timed wait that ran out counts too). Unset,
// the waiting path pays one relaxed load; operations that do not wait pay nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace plx::core {

// The element of channels that carry no values and are only ever closed.
struct Unit {};

enum class ChanStatus {
  kOk,          // the value went through
  kWouldBlock,  // non-blocking: not ready now; timed: the time ran out
  kClosed,      // the channel is closed (and, for receiving, drained)
};

// Which operation waited, for the blocking hook.
enum class ChanWait { kSend, kRecv, kSelect };

// Called on the waiting thread after the wait, with no lock held; it may use channels.
using BlockingHook = void (*)(ChanWait kind, std::chrono::nanoseconds waited);
// Set it before the tasks that wait start, or accept that a wait in flight may miss it.
void SetBlockingHook(BlockingHook hook);

namespace chan_detail {

// The lock of every channel.
extern Mutex gMu;
extern std::atomic<BlockingHook> gBlockingHook;

// One waiting task. `fired` becomes the index of the case that completed it. Shared, so
// that a wake-up delivered after the lock is released never outlives it: the waiter may
// have seen `fired` and gone by then.
struct Waiter : std::enable_shared_from_this<Waiter> {
  CondVar cv;
  int fired PLX_GUARDED_BY(gMu) = -1;
  bool closed PLX_GUARDED_BY(gMu) = false;  // the completing channel was closed
};

// Queues a wake-up of `w` for when this thread releases gMu (ChanLock's end).
void WakeAfterUnlock(Waiter* w) PLX_REQUIRES(gMu);
// Delivers the wake-ups queued by this thread; called with gMu held only by WaitFired.
void DeliverWakeUps();

// Holds gMu for a scope; on release delivers the wake-ups decided while it was held.
class PLX_SCOPED_CAPABILITY ChanLock {
 public:
  ChanLock() PLX_ACQUIRE(gMu) { gMu.lock(); }
  ~ChanLock() PLX_RELEASE() {
    gMu.unlock();
    DeliverWakeUps();
  }
  ChanLock(const ChanLock&) = delete;
  ChanLock& operator=(const ChanLock&) = delete;
};

// Waits on `w` until a case fires it or the deadline (none: no limit) passes; true when
// it fired.
bool WaitFired(Waiter& w, std::optional<std::chrono::steady_clock::time_point> deadline)
    PLX_REQUIRES(gMu);

// Measures one wait for the blocking hook. Start costs one relaxed load when no hook is
// set; a timer never started reports nothing.
class WaitTimer {
 public:
  void Start() {
    hook_ = gBlockingHook.load(std::memory_order_relaxed);
    if (hook_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  // Reports the wait; call it with no lock held.
  void Report(ChanWait kind) const {
    if (hook_ != nullptr) hook_(kind, std::chrono::steady_clock::now() - start_);
  }

 private:
  BlockingHook hook_ = nullptr;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace chan_detail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Len() const {
    chan_detail::ChanLock lk;
    return buf_.size();
  }
  bool Closed() const {
    chan_detail::ChanLock lk;
    return closed_;
  }

  // Closes the channel; returns false when it was already closed.
  bool Close() {
    chan_detail::ChanLock lk;
    return CloseLocked();
  }

  // Blocks until the value is delivered (buffered or handed over). False: closed.
  bool Send(T value) { return SendUntil(value, std::nullopt) == ChanStatus::kOk; }

  // Buffers `value` as Send does, but leaves a receiver that waits asleep: for a producer
  // with more to send right away, which would otherwise pay a wake-up per value (and, with
  // both on one core, a switch to the receiver and back). The producer must call
  // WakeReceiver before it waits for anything else; until then (or the next Send) the
  // value may sit unseen. Without room in the buffer it is a plain Send.
  bool SendWithoutWake(T value) {
    {
      chan_detail::ChanLock lk;
      if (closed_) return false;
      if (buf_.size() < cap_) {
        buf_.push_back(std::move(value));
        return true;
      }
    }
    return Send(std::move(value));
  }

  // Hands what is buffered to receivers that wait, waking them.
  void WakeReceiver() {
    chan_detail::ChanLock lk;
    while (!buf_.empty()) {
      std::optional<RecvWaiter> rw = PopLiveReceiver();
      if (!rw) return;
      *rw->dest = std::move(buf_.front());
      buf_.pop_front();
      MoveUpWaitingSender();
      Fire(rw->w, rw->idx, false);
    }
  }

  // Non-blocking send; on kOk `value` has been moved from.
  ChanStatus TrySend(T& value) {
    chan_detail::ChanLock lk;
    return TrySendLocked(value);
  }
  ChanStatus TrySend(T&& value) { return TrySend(value); }

  template <class Rep, class Period>
  ChanStatus SendFor(T& value, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(value, std::chrono::steady_clock::now() + timeout);
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    RecvUntil(out, std::nullopt);
    return out;
  }

  ChanStatus TryRecv(T& out) {
    std::optional<T> slot;
    ChanStatus st;
    {
      chan_detail::ChanLock lk;
      st = TryRecvLocked(slot);
    }
    if (st == ChanStatus::kOk) out = std::move(*slot);
    return st;
  }

  template <class Rep, class Period>
  ChanStatus RecvFor(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> slot;
    ChanStatus st = RecvUntil(slot, std::chrono::steady_clock::now() + timeout);
    if (st == ChanStatus::kOk) out = std::move(*slot);
    return st;
  }

  // --- used by Select cases; the caller holds chan_detail::gMu ---

  ChanStatus TrySendLocked(T& value) PLX_REQUIRES(chan_detail::gMu) {
    if (closed_) return ChanStatus::kClosed;
    if (std::optional<RecvWaiter> rw = PopLiveReceiver()) {
      // Values buffered without a wake-up go first: the receiver takes the oldest.
      if (buf_.empty()) {
        *rw->dest = std::move(value);
      } else {
        *rw->dest = std::move(buf_.front());
        buf_.pop_front();
        buf_.push_back(std::move(value));
      }
      Fire(rw->w, rw->idx, false);
      return ChanStatus::kOk;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(value));
      return ChanStatus::kOk;
    }
    return ChanStatus::kWouldBlock;
  }

  ChanStatus TryRecvLocked(std::optional<T>& out) PLX_REQUIRES(chan_detail::gMu) {
    if (!buf_.empty()) {
      out = std::move(buf_.front());
      buf_.pop_front();
      MoveUpWaitingSender();
      return ChanStatus::kOk;
    }
    while (!sendq_.empty()) {
      SendWaiter sw = sendq_.front();
      sendq_.pop_front();
      if (sw.w->fired != -1) continue;
      out = std::move(*sw.src);
      Fire(sw.w, sw.idx, false);
      return ChanStatus::kOk;
    }
    return closed_ ? ChanStatus::kClosed : ChanStatus::kWouldBlock;
  }

  void EnqueueRecvLocked(chan_detail::Waiter* w, int idx, std::optional<T>* dest)
      PLX_REQUIRES(chan_detail::gMu) {
    recvq_.push_back({w, idx, dest});
  }
  void EnqueueSendLocked(chan_detail::Waiter* w, int idx, T* src) PLX_REQUIRES(chan_detail::gMu) {
    sendq_.push_back({w, idx, src});
  }
  void DequeueLocked(chan_detail::Waiter* w) PLX_REQUIRES(chan_detail::gMu) {
    std::erase_if(recvq_, [w](const RecvWaiter& r) { return r.w == w; });
    std::erase_if(sendq_, [w](const SendWaiter& s) { return s.w == w; });
  }

 private:
  struct RecvWaiter {
    chan_detail::Waiter* w;
    int idx;
    std::optional<T>* dest;
  };
  struct SendWaiter {
    chan_detail::Waiter* w;
    int idx;
    T* src;
  };

  // The first receiver in the queue still waiting; entries completed elsewhere are stale
  // and dropped on the way.
  std::optional<RecvWaiter> PopLiveReceiver() PLX_REQUIRES(chan_detail::gMu) {
    while (!recvq_.empty()) {
      RecvWaiter rw = recvq_.front();
      recvq_.pop_front();
      if (rw.w->fired == -1) return rw;
    }
    return std::nullopt;
  }

  // After a value left the buffer: the first sender still waiting moves up into its place.
  void MoveUpWaitingSender() PLX_REQUIRES(chan_detail::gMu) {
    while (!sendq_.empty()) {
      SendWaiter sw = sendq_.front();
      sendq_.pop_front();
      if (sw.w->fired != -1) continue;
      buf_.push_back(std::move(*sw.src));
      Fire(sw.w, sw.idx, false);
      return;
    }
  }

  static void Fire(chan_detail::Waiter* w, int idx, bool closed) PLX_REQUIRES(chan_detail::gMu) {
    w->fired = idx;
    w->closed = closed;
    chan_detail::WakeAfterUnlock(w);
  }

  bool CloseLocked() PLX_REQUIRES(chan_detail::gMu) {
    if (closed_) return false;
    closed_ = true;
    for (const RecvWaiter& rw : recvq_)
      if (rw.w->fired == -1) Fire(rw.w, rw.idx, true);
    for (const SendWaiter& sw : sendq_)
      if (sw.w->fired == -1) Fire(sw.w, sw.idx, true);
    recvq_.clear();
    sendq_.clear();
    return true;
  }

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  ChanStatus SendUntil(T& value, Deadline deadline) {
    chan_detail::WaitTimer timer;
    ChanStatus st;
    {
      chan_detail::ChanLock lk;
      st = TrySendLocked(value);
      if (st != ChanStatus::kWouldBlock) return st;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return st;
      auto w = std::make_shared<chan_detail::Waiter>();
      sendq_.push_back({w.get(), 0, &value});
      timer.Start();
      if (chan_detail::WaitFired(*w, deadline)) {
        st = w->closed ? ChanStatus::kClosed : ChanStatus::kOk;
      } else {
        DequeueLocked(w.get());
      }
    }
    timer.Report(ChanWait::kSend);
    return st;
  }

  ChanStatus RecvUntil(std::optional<T>& out, Deadline deadline) {
    chan_detail::WaitTimer timer;
    ChanStatus st;
    {
      chan_detail::ChanLock lk;
      st = TryRecvLocked(out);
      if (st != ChanStatus::kWouldBlock) return st;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return st;
      auto w = std::make_shared<chan_detail::Waiter>();
      recvq_.push_back({w.get(), 0, &out});
      timer.Start();
      if (chan_detail::WaitFired(*w, deadline)) {
        st = w->closed ? ChanStatus::kClosed : ChanStatus::kOk;
      } else {
        DequeueLocked(w.get());
      }
    }
    timer.Report(ChanWait::kRecv);
    return st;
  }

  const size_t cap_;
  std::deque<T> buf_ PLX_GUARDED_BY(chan_detail::gMu);
  std::deque<RecvWaiter> recvq_ PLX_GUARDED_BY(chan_detail::gMu);
  std::deque<SendWaiter> sendq_ PLX_GUARDED_BY(chan_detail::gMu);
  bool closed_ PLX_GUARDED_BY(chan_detail::gMu) = false;
};

template <class T>
std::shared_ptr<Chan<T>> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

// ---------------------------------------------------------------------------------------
// Select: wait on several channels at once and complete exactly one ready case, chosen at
// random among the ready ones.
//
//   int v; bool ok;
//   switch (Select(OnRecv(a, v, ok), OnSend(b, 42))) { case 0: ...; case 1: ...; }
//
// A receive case sets ok=false when its channel is closed and drained (that counts as
// ready). A send case on a closed channel is ready too; its `delivered` flag says false.

namespace chan_detail {

class Case {
 public:
  virtual ~Case() = default;
  // Tries to complete the case now; true when it did (or found the channel closed).
  virtual bool TryLocked() PLX_REQUIRES(gMu) = 0;
  virtual void EnqueueLocked(Waiter* w, int idx) PLX_REQUIRES(gMu) = 0;
  virtual void DequeueLocked(Waiter* w) PLX_REQUIRES(gMu) = 0;
  // Called after the case was completed by another task while waiting.
  virtual void Fired(bool closed) = 0;
};

}  // namespace chan_detail

template <class T>
class RecvCase final : public chan_detail::Case {
 public:
  RecvCase(Chan<T>* ch, T& out, bool& ok) : ch_(ch), out_(out), ok_(ok) {}
  bool TryLocked() override PLX_REQUIRES(chan_detail::gMu) {
    if (!ch_) return false;
    ChanStatus st = ch_->TryRecvLocked(slot_);
    if (st == ChanStatus::kWouldBlock) return false;
    Fired(st == ChanStatus::kClosed);
    return true;
  }
  void EnqueueLocked(chan_detail::Waiter* w, int idx) override PLX_REQUIRES(chan_detail::gMu) {
    if (ch_) ch_->EnqueueRecvLocked(w, idx, &slot_);
  }
  void DequeueLocked(chan_detail::Waiter* w) override PLX_REQUIRES(chan_detail::gMu) {
    if (ch_) ch_->DequeueLocked(w);
  }
  void Fired(bool closed) override {
    ok_ = !closed && slot_.has_value();
    if (ok_) out_ = std::move(*slot_);
  }

 private:
  Chan<T>* ch_;
  T& out_;
  bool& ok_;
  std::optional<T> slot_;
};

template <class T>
class SendCase final : public chan_detail::Case {
 public:
  SendCase(Chan<T>* ch, T value, bool* delivered)
      : ch_(ch), value_(std::move(value)), delivered_(delivered) {}
  bool TryLocked() override PLX_REQUIRES(chan_detail::gMu) {
    if (!ch_) return false;
    ChanStatus st = ch_->TrySendLocked(value_);
    if (st == ChanStatus::kWouldBlock) return false;
    Fired(st == ChanStatus::kClosed);
    return true;
  }
  void EnqueueLocked(chan_detail::Waiter* w, int idx) override PLX_REQUIRES(chan_detail::gMu) {
    if (ch_) ch_->EnqueueSendLocked(w, idx, &value_);
  }
  void DequeueLocked(chan_detail::Waiter* w) override PLX_REQUIRES(chan_detail::gMu) {
    if (ch_) ch_->DequeueLocked(w);
  }
  void Fired(bool closed) override {
    if (delivered_) *delivered_ = !closed;
  }

 private:
  Chan<T>* ch_;
  T value_;
  bool* delivered_;
};

template <class T>
RecvCase<T> OnRecv(Chan<T>* ch, T& out, bool& ok) {
  return RecvCase<T>(ch, out, ok);
}
template <class T>
RecvCase<T> OnRecv(const std::shared_ptr<Chan<T>>& ch, T& out, bool& ok) {
  return RecvCase<T>(ch.get(), out, ok);
}
template <class T, class V>
SendCase<T> OnSend(Chan<T>* ch, V&& value, bool* delivered = nullptr) {
  return SendCase<T>(ch, T(std::forward<V>(value)), delivered);
}
template <class T, class V>
SendCase<T> OnSend(const std::shared_ptr<Chan<T>>& ch, V&& value, bool* delivered = nullptr) {
  return SendCase<T>(ch.get(), T(std::forward<V>(value)), delivered);
}

namespace chan_detail {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Returns the index of the completed case; -1 when `block` is false and none is ready,
// or when the deadline passed.
int SelectImpl(Case* const* cases, int n, bool block, Deadline deadline);

}  // namespace chan_detail

// Blocks until one case completes; returns its index.
template <class... Cases>
int Select(Cases&&... cases) {
  std::array<chan_detail::Case*, sizeof...(Cases)> arr{&cases...};
  return chan_detail::SelectImpl(arr.data(), static_cast<int>(arr.size()), true, std::nullopt);
}

// Completes a ready case if there is one; -1 otherwise (the "default" branch).
template <class... Cases>
int TrySelect(Cases&&... cases) {
  std::array<chan_detail::Case*, sizeof...(Cases)> arr{&cases...};
  return chan_detail::SelectImpl(arr.data(), static_cast<int>(arr.size()), false, std::nullopt);
}

// Waits at most `timeout`; -1 when it ran out.
template <class Rep, class Period, class... Cases>
int SelectFor(std::chrono::duration<Rep, Period> timeout, Cases&&... cases) {
  std::array<chan_detail::Case*, sizeof...(Cases)> arr{&cases...};
  return chan_detail::SelectImpl(arr.data(), static_cast<int>(arr.size()), true,
                                 std::chrono::steady_clock::now() + timeout);
}

}  // namespace plx::core
