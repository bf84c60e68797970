// The one entry point through which the server gets a content process for
// a request: one scheduler per routing key, created on first use. No
// scheduler is called under the registry's lock, and waiting for a starting
// worker happens outside every lock.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "worker/metrics.h"
#include "worker/process.h"
#include "worker/scheduler.h"

namespace halyard::worker {

// Asked to rebuild a content item whose packages are out of date.
class BuildManager {
 public:
  virtual ~BuildManager() = default;
  [[nodiscard]] virtual Status AsyncRebuildForRegistry(int64_t appId) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // A worker with one connection of connType counted; the caller gives it
  // back with Release. A start failure leaves nothing counted.
  [[nodiscard]] virtual Result<WorkerPtr> GetWorker(const AppSpec& as, ConnType connType, const std::string& clientId,
                                                    const WorkerId& workerId) = 0;
  [[nodiscard]] virtual Result<WorkerPtr> GetHTTPWorker(const AppSpec& as, std::string_view path,
                                                        const std::string& clientId, const WorkerId& workerId) = 0;
  // Waits until a worker of the content runs or fails to start.
  [[nodiscard]] virtual Status PreloadApp(const AppSpec& as) = 0;
  virtual void UpdateScheduling(const AppSpec& as) = 0;
  virtual void StopForApp(int64_t appId) = 0;
  virtual bool Stop(const appspec::RoutingAppSpec& key) = 0;
  virtual bool StopIncompatibleApp(bool appPermitsCurrentUser, const AppSpec& as) = 0;
  virtual std::vector<int64_t> RunningAppIds() = 0;
  virtual std::shared_ptr<MetricsProvider> GetMetrics() = 0;
  // Per content mode name: workers and busy workers.
  virtual std::map<std::string, WorkerStats> workerPoolMetrics() = 0;
  virtual void Close() = 0;
};

// buildman may be null (no rebuilds are asked for).
std::shared_ptr<Registry> NewRegistry(std::shared_ptr<ProcessCreators> creators, std::shared_ptr<BuildManager> buildman,
                                      std::shared_ptr<events::ChannelEmitterFactory> emitterf);

}  // namespace halyard::worker
