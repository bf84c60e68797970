// The one Worker: a content process that is starting, running or stopped,
// with its waiting callers, shared secret and graceful stop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "job/jogger/jogger.h"
#include "metrics/events/multiplexer.h"
#include "util/context.h"
#include "worker/metrics.h"
#include "worker/process.h"
#include "worker/run.h"
#include "worker/worker.h"
#include "worker/worker_metrics.h"

namespace halyard::worker {

enum class workerState : uint8_t { stopped = 0, starting = 1, running = 2 };

class workerImpl final : public Worker, public metricsWorker, public std::enable_shared_from_this<workerImpl> {
 public:
  void Acquire(ConnType connType, std::string_view path) override { metrics_->Acquire(connType, path); }
  // A scheduler's pick acquires in two steps (see WorkerMetrics).
  void acquireHere(ConnType connType, std::string_view path, WorkerMetrics::acquireTail& tail) {
    metrics_->acquireHere(connType, path, tail);
  }
  void finishAcquire(const WorkerMetrics::acquireTail& tail) { metrics_->finishAcquire(tail); }
  Result<WorkerResultChannel> CreateWaitChannel() override;
  events::EventSource EventSource() const override { return {std::string(events::SourceWorker), id_}; }
  std::string HostPort() const override;
  const WorkerId& Id() const override { return id_; }
  void IncomingMsg(const std::string& sessionId, std::chrono::system_clock::time_point t) override {
    latency_->incomingMsg(sessionId, t);
  }
  bool IsPreloading() const override;
  bool IsRunning() const override;
  JobKey GetJobKey() const override { return job_.key; }
  JobSecret GetJobSecret() const override { return job_.secret; }
  std::shared_ptr<WorkerMetrics> Metrics() const override { return metrics_; }
  int PhysicalCount() const override { return metrics_->PhysicalCount(); }
  void Release(ConnType connType) override { metrics_->Release(connType); }
  const std::string& SharedSecret() const override { return sharedSecret_; }
  void Stop() override;

  AppSpec getAppSpec() const override { return appSpec_; }
  void onEmpty() override;

 private:
  friend Result<std::shared_ptr<workerImpl>> newWorker(const Context&, const std::shared_ptr<metricsParent>&,
                                     std::shared_ptr<ProcessCreator>,
                                     std::shared_ptr<events::ChannelEmitterFactory>, const AppSpec&,
                                     emptyWorkerCallback, stoppedWorkerCallback);
  void wait(RunResult rr, stoppedWorkerCallback onStopped);
  std::vector<WorkerResultChannel> setWorkerStateForWaiters(workerState state);
  void setWorkerStateStopped();

  std::shared_ptr<job::jogger::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::string host_;
  int port_ = 0;
  // host_:port_, spelt once: every proxied request asks for it.
  std::string hostPort_ = ":0";
  std::shared_ptr<WorkerMetrics> metrics_;
  std::shared_ptr<latencyMetrics> latency_;
  std::string sharedSecret_;
  jobInfo job_;
  WorkerId id_;
  // Guards the changes of state together with the wait queues; the state
  // itself is atomic so that a pick reads it without the lock.
  std::mutex workerStateMutex_;
  std::atomic<workerState> workerState_{workerState::starting};
  std::vector<WorkerResultChannel> workerWaitChannels_;
  AppSpec appSpec_;
  std::function<Status()> stopFunc_;
  std::function<Status()> killFunc_;
  SignalChannel closeChannel_;
  emptyWorkerCallback emptycb_;
  // Empty notifications wait on a timer; one pending is enough, and while
  // one is pending a release arms nothing. Shared with the timer's action,
  // which may run after the worker is gone.
  struct emptyNotice {
    std::atomic<bool> pending{false};
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<emptyNotice> empty_;
  // Once the process is gone, no empty notification is armed or delivered.
  void closeEmptyNotice() {
    if (empty_) empty_->closed.store(true);
  }
};

// Launches the worker's process; the worker is still starting when it
// returns. Run's failure is returned and no callback is ever called.
[[nodiscard]] Result<std::shared_ptr<workerImpl>> newWorker(const Context& ctx, const std::shared_ptr<metricsParent>& mp,
                                          std::shared_ptr<ProcessCreator> processCreator,
                                          std::shared_ptr<events::ChannelEmitterFactory> emitterf,
                                          const AppSpec& appSpec, emptyWorkerCallback emptycb,
                                          stoppedWorkerCallback onStopped);

}  // namespace halyard::worker
