// Ticker and Subscriber: one periodic clock shared by many named subscribers, each with a
// tick queue of one place. A subscriber that has not taken its previous tick when the next
// one comes loses the old one (counted as dropped) and gets the new one, so a slow
// subscriber never delays the clock or anyone else. Stopping the ticker closes every
// subscriber's queue; FinishCh tells the stopper when every subscriber has left.
//
// Threads: every operation of both interfaces is safe from any thread. A subscriber
// receives from its queue without holding anything of the ticker.
// Ownership: a Subscriber handle keeps the ticker's shared state alive, so it may outlive
// the Ticker object; destroying a Subscriber unsubscribes it (a forgotten subscription
// would otherwise hold back FinishCh for ever).
//
// Operations nothing in the agent calls, and the choices made for them:
// - Dropped / DroppedDetails: ticks lost over the ticker's life, in total and per name of
//   the subscribers now in the table (a replacing subscriber carries its predecessor's
//   count; the total keeps the losses of subscribers that have left).
// - IsSubscribed(name): whether the table holds that name, whatever the state of its queue
//   (a dry, nuked or stopped subscriber counts until it unsubscribes).
// - StopCh: closed by the first Stop. Stopped: Stop has been called.
// - WithContext(token): the ticker stops when the token is cancelled (at once when it
//   already is); returns this ticker so the call chains after New. Each call watches its
//   token on a small task of its own that ends when the ticker stops.
// - Nuke: closes the subscriber's queue now; it stays in the table (and holds back
//   FinishCh) until it unsubscribes, like a dry subscription.
// - NukeOnDroppedRate(minSuccessPct): arms the loss check with a fresh, empty history;
//   0 disables it and forgets the history. Once the history is full, a lost tick that
//   brings the share of taken ticks below minSuccessPct closes the queue. A negative
//   percentage is a programming error.
// - NukedByDroppedRate: the queue was closed by the loss check.
// - SetPeriod(period, ticksToSkip): skip the next ticksToSkip deliveries, then take every
//   period-th tick. A period below 1 or a negative skip count is a programming error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/cancel.h"
#include "core/chan.h"

namespace plx::ticker {

// A tick's value: the wall-clock time of its delivery.
using Tick = std::chrono::system_clock::time_point;
using TickChan = core::Chan<Tick>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Starts delivery to this subscriber and returns its tick queue; receive from it until
  // it is closed.
  virtual std::shared_ptr<TickChan> C() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Nuke() = 0;
  virtual void NukeOnDroppedRate(int minSuccessPct) = 0;
  virtual bool NukedByDroppedRate() const = 0;
  virtual void SetPeriod(int period, int ticksToSkip) = 0;
  // Leaves the table and closes the queue; later calls do nothing.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  // Destroying a ticker stops it and waits for its tasks.
  virtual ~Ticker() = default;

  virtual uint64_t Dropped() const = 0;
  virtual std::map<std::string, uint64_t> DroppedDetails() const = 0;
  // As Subscribe, but the queue is closed at once: no tick ever, yet the subscriber holds
  // back FinishCh until it unsubscribes.
  virtual std::unique_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Closed exactly once: when the ticker is stopped and no subscriber is left.
  virtual std::shared_ptr<core::Chan<core::Unit>> FinishCh() const = 0;
  virtual bool IsSubscribed(const std::string& name) const = 0;
  // Closes every subscriber's queue (promptly, through the ticker task); later calls do
  // nothing.
  virtual void Stop() = 0;
  virtual std::shared_ptr<core::Chan<core::Unit>> StopCh() const = 0;
  virtual bool Stopped() const = 0;
  // Subscribes under `name`, replacing (and closing the queue of) a subscriber of the same
  // name, whose dropped count carries over. After Stop the queue comes back closed.
  virtual std::unique_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  virtual Ticker& WithContext(const core::CancelToken& token) = 0;
};

}  // namespace plx::ticker
