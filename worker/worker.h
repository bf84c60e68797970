// A content process as the schedulers, the proxy and the content handlers
// see it: its id, its state, its address and secret, and its connection
// counts. A caller that got a worker with a counted connection gives that
// connection back with Release and the same type, exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/events/event.h"
#include "store/storetypes/ids.h"
#include "util/channel.h"
#include "util/errors.h"
#include "worker/conntypes/conntypes.h"

namespace halyard::worker {

namespace events = ::halyard::metrics::events;

using conntypes::ConnType;
using store::storetypes::JobKey;
using store::storetypes::JobSecret;

// 32 lower-case hex digits; empty means no particular worker.
using WorkerId = std::string;

// A random version-4 UUID as 32 lower-case hex digits; "Unable to construct
// worker ID: %w" when the random source fails.
[[nodiscard]] Result<WorkerId> NewWorkerId();

class Worker;
class WorkerMetrics;
using WorkerPtr = std::shared_ptr<Worker>;

struct WorkerResult {
  WorkerPtr Worker;
  std::optional<Error> Err;
};

// Closed, never sent on, once something has ended.
using SignalChannel = std::shared_ptr<util::Channel<bool>>;

// Delivers one WorkerResult.
using WorkerResultChannel = std::shared_ptr<util::Channel<WorkerResult>>;

// "Worker %s has stopped and cannot be used to service requests".
class workerStopped final : public ErrorDetail {
 public:
  explicit workerStopped(std::string id) : WorkerId(std::move(id)) {}
  std::string Message() const override;
  const std::string WorkerId;
};
Error newWorkerStopped(const WorkerId& id);

// Run when a worker has no physical connection left.
using emptyWorkerCallback = std::function<void(const WorkerId&)>;
// Run when a worker failed to start (with the error) or ended (without).
using stoppedWorkerCallback = std::function<void(const WorkerId&, const std::optional<Error>&)>;

class Worker {
 public:
  virtual ~Worker() = default;
  virtual void Acquire(ConnType connType, std::string_view path) = 0;
  // A queue that delivers the worker's outcome once it is running or has
  // failed to start; the workerStopped error for a stopped worker.
  [[nodiscard]] virtual Result<WorkerResultChannel> CreateWaitChannel() = 0;
  virtual events::EventSource EventSource() const = 0;
  virtual std::string HostPort() const = 0;
  virtual const WorkerId& Id() const = 0;
  virtual void IncomingMsg(const std::string& sessionId, std::chrono::system_clock::time_point t) = 0;
  virtual bool IsPreloading() const = 0;
  virtual bool IsRunning() const = 0;
  virtual JobKey GetJobKey() const = 0;
  virtual JobSecret GetJobSecret() const = 0;
  virtual std::shared_ptr<WorkerMetrics> Metrics() const = 0;
  virtual int PhysicalCount() const = 0;
  virtual void Release(ConnType connType) = 0;
  virtual const std::string& SharedSecret() const = 0;
  // Stops the process, gracefully first; may block up to the termination
  // delay.
  virtual void Stop() = 0;
};

}  // namespace halyard::worker
