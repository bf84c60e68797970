// The live-metrics bus: it merges input channels, lets reducers derive
// events, hands every event to every subscriber and replays the latest
// state of each source to newcomers. Every channel is unbuffered: a
// subscriber that stops reading stops the bus and, in the end, every
// producer; the stall detector watches for that.
#pragma once

#include <memory>
#include <span>

#include "metrics/events/event.h"
#include "util/channel.h"

namespace halyard::metrics::events {

using EventChannel = util::Channel<EventPtr>;
using EventChannelPtr = std::shared_ptr<EventChannel>;

// A capacity-0 channel of events.
EventChannelPtr NewEventChannel();

// Derives at most one event from each event it sees; null for none. Runs on
// the bus's own thread, one event at a time, while the bus may hold the
// lock of its caches: it must not ask them (GetValue, GetMonitorValue).
class Reducer {
 public:
  virtual ~Reducer() = default;
  virtual EventPtr Reduce(const EventPtr& event) = 0;
};
using ReducerPtr = std::shared_ptr<Reducer>;

class Emitter {
 public:
  virtual ~Emitter() = default;
  // True when the event went into the bus without a stall.
  virtual bool Emit(EventPtr event) = 0;
};

class EmitCloser : public Emitter {
 public:
  // Emits events in order, as Emit would one by one (they are moved from);
  // true when none stalled.
  virtual bool EmitAll(std::span<EventPtr> events) {
    bool ok = true;
    for (EventPtr& e : events) ok = Emit(std::move(e)) && ok;
    return ok;
  }
  // Closes the emitter's channel; the bus reading it drops it.
  virtual void Close() = 0;
};

class ChannelEmitterFactory {
 public:
  virtual ~ChannelEmitterFactory() = default;
  // An emitter sending into out, which the caller adds to a bus.
  virtual std::shared_ptr<EmitCloser> NewChannelEmitter(EventChannelPtr out) = 0;
};

// An emitter that knows ahead of time that emits are coming (content
// workers implement it).
class PrescientEmitter : public Emitter {
 public:
  virtual void AddPendingEmit() = 0;
  virtual void DonePendingEmit() = 0;
};

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // The cached snapshot of source; null when there is none.
  virtual std::shared_ptr<const MonitorEvent> GetMonitorValue(const EventSource& source) = 0;
  // The cached reset state of source; null when there is none.
  virtual std::shared_ptr<const ResetEvent> GetValue(const EventSource& source) = 0;
  // A new subscriber: it first receives the cached state of every source,
  // then every event. After the bus has ended: a closed channel, at once.
  virtual EventChannelPtr Subscribe() = 0;
  // Ends a subscription; the channel is closed. Events the broadcaster was
  // waiting to hand to it are drained, so the bus never stays blocked.
  virtual void Unsubscribe(const EventChannelPtr& subscription) = 0;
};

class Multiplexer : public Broadcaster {
 public:
  // Reads ch until it is closed (at once ignored after the bus ended).
  virtual void Add(EventChannelPtr ch) = 0;
  // Appends a reducer; returns once the bus has taken it, between events.
  virtual void AddReducer(ReducerPtr reducer) = 0;
  // Removes every entry of this very reducer; returns once taken.
  virtual void RemoveReducer(const ReducerPtr& reducer) = 0;
  // Gives up the bus's own hold: it ends once every added channel is closed,
  // closing every subscription.
  virtual void Stop() = 0;
  // As parent->Add(Subscribe()), but this bus hands each event to parent
  // itself, with no channel and no thread between them; parent counts it as
  // an input until this bus ends.
  virtual void Feed(const std::shared_ptr<Multiplexer>& parent) = 0;
};

std::shared_ptr<Multiplexer> NewMultiplexer();

}  // namespace halyard::metrics::events
