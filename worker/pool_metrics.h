// Gauges of the worker pools per content mode: workers, busy workers and
// their ratio, read from the registry at each collection.
#pragma once

#include <memory>
#include <vector>

#include "otel/api/metric.h"
#include "util/errors.h"
#include "worker/registry.h"

namespace halyard::worker {

// The registered gauges; they observe while this lives.
class PoolMetrics {
 public:
  std::vector<std::shared_ptr<otel::api::ObservableGauge>> Gauges;
};

// "worker.pool.size", "worker.pool.busy" and "worker.pool.utilization",
// each observed per mode with the attribute "application.type".
[[nodiscard]] Result<std::shared_ptr<PoolMetrics>> NewWorkerPoolMetrics(otel::api::Meter& meter,
                                                                        std::shared_ptr<Registry> registry);

// Once per process: later calls return the first call's outcome. Without a
// meter or a registry nothing is observed.
[[nodiscard]] Status InitWorkerPoolMetrics(std::shared_ptr<otel::api::Meter> meter, std::shared_ptr<Registry> registry);

}  // namespace halyard::worker
