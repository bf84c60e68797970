// Connection and process accounting that workers, schedulers and the
// registry share: each keeps an aggregate fed by the events of the level
// below, so the registry sees every worker's counts.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "metrics/events/multiplexer.h"
#include "worker/conntypes/conntypes.h"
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
  virtual conntypes::Counter TypeCounts() const = 0;
};

// What a parent aggregate offers its children: their event streams for
// the bus, and their counts, handed up directly so that the accounting
// never depends on the bus keeping up.
class metricsParent {
 public:
  virtual ~metricsParent() = default;
  virtual void Add(events::EventChannelPtr ch) = 0;
  virtual void countConnection(conntypes::ConnType ct, int64_t amount) = 0;
  virtual void countProcess(int pid, bool launched) = 0;
};

// A wait group that tolerates a transient dip below zero: reduced events of
// different senders may arrive out of order.
class balance {
 public:
  void Add(int64_t n);
  void Wait();
  int64_t Value() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

class WorkerMetrics;

class metrics : public MetricsProvider, public metricsParent, public std::enable_shared_from_this<metrics> {
 public:
  metrics(std::shared_ptr<events::ChannelEmitterFactory> emitterf, events::EventSource source,
          std::shared_ptr<zqlog::DebugLogger> debug);
  ~metrics() override;

  void Add(events::EventChannelPtr ch) override { mux_->Add(std::move(ch)); }
  events::EventChannelPtr Subscribe() override { return mux_->Subscribe(); }
  void Unsubscribe(const events::EventChannelPtr& ch) { mux_->Unsubscribe(ch); }
  // Never blocks: the event is queued for the aggregate's pump task; when
  // the bus has fallen a whole buffer behind it is dropped (and counted)
  // rather than holding up a request.
  bool Emit(events::EventPtr event);
  int64_t Dropped() const { return dropped_.load(); }
  // The parent that this aggregate's counts are handed up to.
  void setParent(std::shared_ptr<metricsParent> parent) { parent_ = std::move(parent); }
  void countConnection(conntypes::ConnType ct, int64_t amount) override;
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
  const events::EventSource& Source() const { return source_; }


 protected:
  friend class WorkerMetrics;
  mutable std::shared_mutex mu_;  // counts_, lastActive_, procs_
  conntypes::Counter counts_;
  std::chrono::system_clock::time_point created_;
  std::chrono::system_clock::time_point lastActive_;
  std::vector<int> procs_;
  balance wg_;
  events::EventSource source_;
  std::shared_ptr<zqlog::DebugLogger> debug_;

 private:
  events::EventChannelPtr in_;
  std::shared_ptr<events::EmitCloser> emitter_;
  std::shared_ptr<events::Multiplexer> mux_;
  std::once_flag stopped_;
  std::atomic<int64_t> dropped_{0};
  void pump();
  std::mutex queueMu_;
  std::deque<events::EventPtr> queue_;
  std::shared_ptr<util::Channel<bool>> pumpStop_;
  std::thread pump_;
  std::shared_ptr<metricsParent> parent_;
};

std::shared_ptr<metrics> newMetrics(std::shared_ptr<events::ChannelEmitterFactory> emitterf,
                                    events::EventSource source, std::shared_ptr<zqlog::DebugLogger> debug);

}  // namespace halyard::worker
