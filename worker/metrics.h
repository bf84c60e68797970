// Connection and process accounting that workers, schedulers and the
// registry share: each keeps an aggregate fed by the events of the level
// below, so the registry sees every worker's counts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/events/multiplexer.h"
#include "worker/apptypes/app_mode.h"
#include "worker/conntypes/conntypes.h"
#include "worker/spin_lock.h"
#include "zqlog/debug_logger.h"

namespace halyard::worker {

namespace events = ::halyard::metrics::events;


// The registry's view of an aggregate.
class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual void Add(events::EventChannelPtr ch) = 0;
  // Seconds since the counters began.
  virtual double Age() const = 0;
  // 0 while any connection is counted, else seconds since the last activity.
  virtual double Idle() const = 0;
  virtual std::vector<int> ProcIDs() const = 0;
  virtual void Stop() = 0;
  virtual events::EventChannelPtr Subscribe() = 0;
  // As bus->Add(Subscribe()), with no channel between the two buses.
  virtual void Feed(const std::shared_ptr<events::Multiplexer>& bus) = 0;
  virtual conntypes::Counter TypeCounts() const = 0;
};

// What a parent aggregate offers its children: their event streams for
// the bus, and their counts, handed up directly so that the accounting
// never depends on the bus keeping up.
class metricsParent {
 public:
  virtual ~metricsParent() = default;
  virtual void Add(events::EventChannelPtr ch) = 0;
  // A child's bus, handing its events straight to this one's.
  virtual void AddBus(events::Multiplexer& child) = 0;
  // A change of a child's counts at atNanos (of the system clock).
  virtual void countConnection(conntypes::ConnType ct, int64_t amount, int64_t atNanos) = 0;
  virtual void countProcess(int pid, bool launched) = 0;
};

// A wait group that tolerates a transient dip below zero: reduced events of
// different senders may arrive out of order. Counting takes no lock; only
// reaching zero wakes the waiters.
class balance {
 public:
  void Add(int64_t n);
  void Wait();
  int64_t Value() const { return n_.load(std::memory_order_acquire); }

 private:
  // First: every change writes it, the lock and wait only at zero.
  std::atomic<int64_t> n_{0};
  std::mutex m_;
  std::condition_variable cv_;
};

// The outcome of a connection change on a worker's aggregate.
enum class connChange : uint8_t { counted, unknownType, notAcquired };

class metrics : public MetricsProvider, public metricsParent, public std::enable_shared_from_this<metrics> {
 public:
  metrics(std::shared_ptr<events::ChannelEmitterFactory> emitterf, events::EventSource source,
          std::shared_ptr<zqlog::DebugLogger> debug);
  ~metrics() override;

  void Add(events::EventChannelPtr ch) override { mux_->Add(std::move(ch)); }
  events::EventChannelPtr Subscribe() override { return mux_->Subscribe(); }
  void Feed(const std::shared_ptr<events::Multiplexer>& bus) override { mux_->Feed(bus); }
  void AddBus(events::Multiplexer& child) override { child.Feed(mux_); }
  // This aggregate's events go to parent's bus.
  void feedInto(metricsParent& parent) { parent.AddBus(*mux_); }
  void Unsubscribe(const events::EventChannelPtr& ch) { mux_->Unsubscribe(ch); }
  // Never blocks: the event is queued for the aggregate's pump task; when
  // the bus has fallen a whole buffer behind it is dropped (and counted)
  // rather than holding up a request.
  bool Emit(events::EventPtr event);
  // Counts a worker's connection change and queues its delta and reset
  // events; the pump makes them, so that a request pays for no formatting.
  // A release below zero changes nothing. The parent learns of a counted
  // change only through handUp.
  connChange changeConnection(conntypes::ConnType ct, int64_t amount, int64_t appId, apptypes::AppMode mode);
  void handUp(conntypes::ConnType ct, int64_t amount) {
    if (parent_) parent_->countConnection(ct, amount, lastActive_.load(std::memory_order_relaxed));
  }
  int64_t Dropped() const { return dropped_.load(); }
  // The parent that this aggregate's counts are handed up to.
  void setParent(std::shared_ptr<metricsParent> parent) { parent_ = std::move(parent); }
  void countConnection(conntypes::ConnType ct, int64_t amount, int64_t atNanos) override;
  void countProcess(int pid, bool launched) override;
  void AddPendingEmit() { wg_.Add(1); }
  void DonePendingEmit() { wg_.Add(-1); }
  // Waits until what was counted is balanced, then closes the emitter and
  // stops the multiplexer. Later calls return at once.
  void Stop() override;

  int PhysicalCount() const;
  bool IsPreloading() const;
  double Age() const override;
  std::chrono::system_clock::time_point Created() const { return created_; }
  double Idle() const override;
  std::vector<int> ProcIDs() const override;
  conntypes::Counter TypeCounts() const override;
  const events::EventSource& Source() const { return *source_; }

 private:
  // What waits for the pump: an event, a connection change to turn into
  // its delta and reset events, or the process list from then on.
  struct queued {
    enum class kind : uint8_t { event, connection, procs };
    kind what = kind::event;
    events::EventPtr event;
    std::chrono::system_clock::time_point at;
    conntypes::ConnType type;
    bool acquired = false, keepDelta = false, keepReset = false;
    conntypes::Counter counts;
    int64_t appId = 0;
    apptypes::AppMode mode;
    std::vector<int> procs;
  };
  conntypes::Counter countsNow() const;
  void pump();
  // Leaves out the events of changes that cancel within the batch.
  void foldChanges(std::vector<queued>& batch);
  // Appends the events q stands for to out.
  void makeEvents(queued& q, const std::shared_ptr<const std::vector<int>>& procs,
                  std::vector<events::EventPtr>& out);
  // Under mu_: room for one more event in the queue, else one more dropped.
  bool roomForOne();
  // Under mu_, after queueing: true when the pump sleeps and must be woken.
  bool wakesPump();
  // Outside mu_: wakePump ends the pump's sleep once wakesPump said so;
  // stopPump has it hand on what is queued and return.
  void wakePump();
  void stopPump();

  std::chrono::system_clock::time_point created_;
  // What a change of the counts writes sits on two cache lines of its own:
  // the request threads of every core make such changes, two a proxied
  // request, and spread over five lines (one of them beside the vtable
  // pointers that every call reads) each change moved all five between
  // cores.
  // Held for a handful of instructions on each change of a worker's counts.
  alignas(64) mutable spinLock mu_;  // procs_, queue_, queuedEvents_, pumpIdle_; orders changeConnection
  // The counts by type (in the order of slotOf), and the sum of the
  // physical ones, read by a scheduler on every pick. Parents add to them
  // without a lock; a worker's own changes are ordered by mu_, so that each
  // queued state follows the one before.
  std::array<std::atomic<int64_t>, 5> counts_{};
  std::atomic<int64_t> physical_{0};
  std::atomic<int64_t> lastActive_;  // nanoseconds of the system clock
  alignas(64) std::vector<queued> queue_;
  size_t queuedEvents_ = 0;
  bool pumpIdle_ = false;  // the pump waits for wakePump
  balance wg_;
  alignas(64) std::vector<int> procs_;
  // Shared with the reset states made of connection changes.
  std::shared_ptr<const events::EventSource> source_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  events::EventChannelPtr in_;
  std::shared_ptr<events::EmitCloser> emitter_;
  std::shared_ptr<events::Multiplexer> mux_;
  std::once_flag stopped_;
  std::atomic<int64_t> dropped_{0};
  std::shared_ptr<const std::string> createdText_;
  // The pump's tick, stop and wake: a plain wait costs each tick a fraction
  // of a select over channels.
  std::mutex pumpMu_;
  std::condition_variable pumpCv_;
  bool pumpStopped_ = false;  // guarded by pumpMu_, as pumpWake_
  bool pumpWake_ = false;
  std::vector<size_t> foldOpen_;  // the pump's own: the changes a fold has yet to match
  std::thread pump_;
  std::shared_ptr<metricsParent> parent_;
};

std::shared_ptr<metrics> newMetrics(std::shared_ptr<events::ChannelEmitterFactory> emitterf,
                                    events::EventSource source, std::shared_ptr<zqlog::DebugLogger> debug);

}  // namespace halyard::worker
