#include "otel/metrics/process.h"

#include <atomic>
#include <memory>
#include <string>

#include "otel/metrics/internal/groups.h"
#include "util/fmt.h"

namespace halyard::otel::metrics {
namespace {

struct processMetrics {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<api::Meter> meter;
  std::shared_ptr<api::Int64UpDownCounter> processCounter;
};

// Written once by New during start-up, read without locks afterwards.
std::atomic<const processMetrics*> processMetricsOperator{nullptr};

}  // namespace

namespace internal {

Status NewProcessMetrics(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<api::Meter> meter) {
  auto counter = meter->NewInt64UpDownCounter("process.count", {"The number of running processes", "{process}", {}});
  if (!counter) return Unexpected(Errorf("failed to create running processes counter: %w", counter.error()));
  // Never freed: recorders may run on threads that outlive start-up's scope.
  processMetricsOperator.store(new processMetrics{std::move(logger), std::move(meter), std::move(*counter)});
  return Ok();
}

}  // namespace internal

void ProcessAdd(const Context& ctx, int64_t delta, std::string_view processTag) {
  const processMetrics* m = processMetricsOperator.load();
  if (m == nullptr) return;
  const api::KeyValue attrs[] = {api::StringAttr("process.tag", std::string(processTag))};
  m->processCounter->Add(ctx, delta, attrs);
}

}  // namespace halyard::otel::metrics
