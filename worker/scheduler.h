// The pool of workers of one routing key: picks a worker per connection,
// starts workers on demand and ahead of load, keeps the minimum and retires
// idle ones. Its lock is held while it launches a process, so one key
// launches one process at a time; waiting for a start happens outside it.
// Picks of a running worker share the lock and are ordered among
// themselves by a spin lock, so a busy key's requests do not sleep on it.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "util/timer_service.h"
#include "worker/metrics.h"
#include "worker/process.h"
#include "worker/worker.h"

namespace halyard::worker {

struct WorkerStats {
  int Size = 0;
  int Busy = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  [[nodiscard]] virtual Result<WorkerResultChannel> GetWorker(ConnType connType, const WorkerId& workerId,
                                                              std::string_view path, const std::string& clientId) = 0;
  // A running worker with the connection counted, when as brings no change
  // of scheduling and the pick needs nothing but the workers as they are:
  // no start, no forward, no idle countdown to clear. Null otherwise, with
  // nothing changed; GetWorker then does the whole job. Waits only while
  // the scheduler's lock is held alone.
  virtual WorkerPtr GetRunningWorker(const AppSpec& as, ConnType connType, const WorkerId& workerId,
                                     std::string_view path) = 0;
  virtual WorkerStats GetWorkerStats() = 0;
  virtual void OnWorkerEmpty(const WorkerId& wid) = 0;
  virtual void OnWorkerStopped(const WorkerId& wid, const std::optional<Error>& err) = 0;
  virtual void Start() = 0;
  // Returns once every worker of the scheduler is gone.
  virtual void Stop() = 0;
  virtual void UpdateScheduling(const AppSpec& as) = 0;
  virtual events::EventSource eventSource() const = 0;
};

// The capacity error: "Capacity reached", code 503.
Error NewCapacityError();

// emptyCB runs in a task of its own when the worker table became empty
// after a worker stopped; it is handed the scheduler that made the call.
std::shared_ptr<Scheduler> newUtilizationScheduler(const std::shared_ptr<metricsParent>& mp,
                                                   std::shared_ptr<ProcessCreator> processCreator,
                                                   std::shared_ptr<events::ChannelEmitterFactory> emitterf,
                                                   const AppSpec& appSpec,
                                                   std::function<void(const Scheduler*)> emptyCB);

// The scale-up test: c connections on n workers call for another one.
bool scaleUpWanted(int64_t n, int64_t c, const config::SchedulerConfig& opts);
// The retirement test: with one worker fewer the load still fits.
bool retirementAllowed(int64_t n, int64_t c, const config::SchedulerConfig& opts);

}  // namespace halyard::worker
