/*
 * Registers three observable gauges whose callbacks read the registry's per-mode worker stats
 * whenever a collection runs, so nothing is counted or cached here. One function builds the set
 * and hands its ownership to the caller. The other runs that builder under a once flag and parks
 * the result, or its error, in function statics for later calls.
 */
#include "worker/pool_metrics.h"

#include <mutex>
#include <string>

#include "otel/api/attribute.h"
#include "util/fmt.h"

namespace halyard::worker {

namespace {

otel::api::KeyValue modeAttr(const std::string& mode) { return otel::api::StringAttr("application.type", mode); }

}  // namespace

// The gauges are stored in the result only after all three exist; a failure at any step returns
// that error and drops the ones already made.
Result<std::shared_ptr<PoolMetrics>> NewWorkerPoolMetrics(otel::api::Meter& meter, std::shared_ptr<Registry> registry) {
  auto m = std::make_shared<PoolMetrics>();
  // The callbacks hold the registry weakly: the gauges must not keep a
  // closed registry alive.
  std::weak_ptr<Registry> weak = registry;
  auto size = meter.NewInt64ObservableGauge(
      "worker.pool.size", {"Total number of worker processes per application type", "{worker}", {}},
      [weak](const Context&, otel::api::Int64Observer& o) -> Status {
        // Locking the weak pointer keeps the registry alive for this callback; once it is gone the
        // callback reports success with no samples.
        if (auto r = weak.lock()) {
          for (const auto& [mode, st] : r->workerPoolMetrics()) {
            otel::api::KeyValue attrs[] = {modeAttr(mode)};
            o.Observe(st.Size, attrs);
          }
        }
        return Ok();
      });
  if (!size) return Unexpected(Errorf("failed to create pool size gauge: %w", size.error()));
  auto busy = meter.NewInt64ObservableGauge(
      "worker.pool.busy",
      {"Number of busy worker processes (with active connections) per application type", "{worker}", {}},
      [weak](const Context&, otel::api::Int64Observer& o) -> Status {
        if (auto r = weak.lock()) {
          for (const auto& [mode, st] : r->workerPoolMetrics()) {
            otel::api::KeyValue attrs[] = {modeAttr(mode)};
            o.Observe(st.Busy, attrs);
          }
        }
        return Ok();
      });
  if (!busy) return Unexpected(Errorf("failed to create pool busy gauge: %w", busy.error()));
  auto utilization = meter.NewFloat64ObservableGauge(
      "worker.pool.utilization", {"Worker pool utilization ratio (busy/size) per application type", "1", {}},
      [weak](const Context&, otel::api::Float64Observer& o) -> Status {
        if (auto r = weak.lock()) {
          // Each gauge takes its own snapshot, so within one collection this ratio can differ
          // slightly from the busy and size values reported beside it.
          for (const auto& [mode, st] : r->workerPoolMetrics()) {
            otel::api::KeyValue attrs[] = {modeAttr(mode)};
            // A mode with no workers reports 0 instead of dividing by zero; 1 busy of 4 gives
            // 0.25, the cast keeping the fraction.
            o.Observe(st.Size > 0 ? static_cast<double>(st.Busy) / st.Size : 0.0, attrs);
          }
        }
        return Ok();
      });
  if (!utilization) return Unexpected(Errorf("failed to create pool utilization gauge: %w", utilization.error()));
  m->Gauges = {*size, *busy, *utilization};
  return m;
}

Status InitWorkerPoolMetrics(std::shared_ptr<otel::api::Meter> meter, std::shared_ptr<Registry> registry) {
  static std::once_flag once;
  static Status first = Ok();
  // Kept for the life of the process, like the registry it observes.
  static std::shared_ptr<PoolMetrics>* held = new std::shared_ptr<PoolMetrics>();
  std::call_once(once, [&] {
    // A null argument still uses up the flag: the outcome stays Ok and a later call with a real
    // meter installs nothing.
    if (!meter || !registry) return;
    auto m = NewWorkerPoolMetrics(*meter, std::move(registry));
    if (!m) {
      first = Unexpected(m.error());
      return;
    }
    *held = std::move(*m);
  });
  return first;
}

}  // namespace halyard::worker
