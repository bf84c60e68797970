// Per-worker connection accounting: counts by type with an event pair per
// change, the pending connections an interactive page is expected to open,
// and the reaction latencies read from the process's output.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "job/jogger/jogger.h"
#include "worker/appspec/app_spec.h"
#include "worker/metrics.h"
#include "worker/worker.h"

namespace halyard::worker {

using Clock = std::chrono::system_clock;

inline constexpr Duration latencyEmitFrequency{std::chrono::seconds(30)};
inline constexpr Duration latencyExpiration{std::chrono::minutes(5)};
inline constexpr size_t maxLatencyLength = 500;
inline constexpr Duration pendingLifetime{std::chrono::seconds(30)};
inline constexpr Duration pendingSweepFrequency{std::chrono::seconds(10)};
// Unanswered browser messages kept per worker.
inline constexpr size_t maxQueuedArrivals = 500;

// What the worker offers its metrics.
class metricsWorker {
 public:
  virtual ~metricsWorker() = default;
  virtual events::EventSource EventSource() const = 0;
  virtual AppSpec getAppSpec() const = 0;
  virtual void onEmpty() = 0;
};

class pendingConnectionTracker {
 public:
  void Add(Clock::time_point expiry);
  bool Remove();
  int RemoveExpired(Clock::time_point now);
  int RemoveAll();

 private:
  std::mutex mutex_;
  std::deque<Clock::time_point> queue_;
};

struct timestampedLatency {
  Clock::time_point ts;
  int64_t lat = 0;  // nanoseconds
};

// The listener of a job log's "stdout" source that reads reaction lines.
class latencyMetrics final : public job::jogger::ListeningLogger,
                             public std::enable_shared_from_this<latencyMetrics> {
 public:
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override { return shared_from_this(); }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override;
  void LogvCtx(const Context& ctx, zqlog::Level level, std::string_view format,
               std::span<const Value> args) override;

  void incomingMsg(const std::string& sessionId, Clock::time_point t);
  [[nodiscard]] Status processLine(std::string_view line);
  // The latencies of the last five minutes, then the age of each message
  // still unanswered. Arrivals older than five minutes are dropped once
  // reported, so content that never answers cannot grow the queue.
  std::vector<int64_t> latency();

  void storeLatency(Clock::time_point ts, int64_t latency);
  [[nodiscard]] Result<Clock::time_point> getTimestampForSession(const std::string& sessionId);
  size_t queuedArrivals() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::deque<Clock::time_point>> msgs_;
  size_t queued_ = 0;
  std::deque<timestampedLatency> latencies_;
};

class WorkerMetrics final : public events::PrescientEmitter, public std::enable_shared_from_this<WorkerMetrics> {
 public:
  WorkerMetrics(std::shared_ptr<job::jogger::SimpleLogger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                std::shared_ptr<latencyMetrics> latency, std::weak_ptr<metricsWorker> worker,
                const AppSpec& spec, events::EventSource es,
                std::shared_ptr<events::ChannelEmitterFactory> emitterf);

  void Acquire(ConnType ct, std::string_view path);
  // Acquire in two steps for a scheduler's pick: the worker's own counts,
  // which the next pick must see, under the pick's lock; the aggregates
  // above and the log lines once it is let go.
  struct acquireTail {
    std::array<std::pair<ConnType, int64_t>, 2> counted{};
    int n = 0;
    bool sockJSWithoutPending = false;
  };
  void acquireHere(ConnType ct, std::string_view path, acquireTail& tail);
  void finishAcquire(const acquireTail& tail);
  // An unmatched release is logged and changes nothing.
  void Release(ConnType ct);
  // Blocks until every counted connection is released and every pending
  // emit is done.
  void Stop();
  void AddPendingEmit() override { metrics_->AddPendingEmit(); }
  void DonePendingEmit() override { metrics_->DonePendingEmit(); }
  bool Emit(events::EventPtr event) override { return metrics_->Emit(std::move(event)); }

  const std::shared_ptr<metrics>& Aggregate() const { return metrics_; }
  int PhysicalCount() const { return metrics_->PhysicalCount(); }
  bool IsPreloading() const { return metrics_->IsPreloading(); }
  conntypes::Counter TypeCounts() const { return metrics_->TypeCounts(); }
  events::EventChannelPtr Subscribe() { return metrics_->Subscribe(); }
  const std::shared_ptr<latencyMetrics>& Latency() const { return latencyMetrics_; }

  // Started by newWorkerMetrics.
  void start();
  void sweepPending();

 private:
  // With tail, what follows the worker's own count is left in it.
  bool handleConnection(ConnType ct, int64_t amount, acquireTail* tail = nullptr);
  void countedAbove(ConnType ct, int64_t amount);
  void clearPending();
  void runSweeper();
  void emitLatencies();
  void notifyIfEmpty();

  std::shared_ptr<job::jogger::SimpleLogger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<metrics> metrics_;
  int64_t appId_;
  apptypes::AppMode appMode_;
  bool isBriscaApp_;
  std::weak_ptr<metricsWorker> worker_;
  events::EventSource es_;
  pendingConnectionTracker pending_;
  SignalChannel stop_;
  std::shared_ptr<latencyMetrics> latencyMetrics_;
};

std::shared_ptr<WorkerMetrics> newWorkerMetrics(std::shared_ptr<job::jogger::SimpleLogger> logger,
                                                std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                std::shared_ptr<latencyMetrics> latency,
                                                const std::shared_ptr<metricsWorker>& worker,
                                                std::shared_ptr<events::ChannelEmitterFactory> emitterf);

}  // namespace halyard::worker
