/*
 * Fills the process-wide recorder holders for tests that need working recorders but no exporters,
 * readers or store. The meters come from the process-wide API and not from a provider of its own.
 */
#include "otel/metrics/testing/recorders.h"

#include <mutex>

#include "logger/debug/regions.h"
#include "otel/api/metric.h"
#include "otel/metrics/internal/groups.h"
#include "otel/metrics/queue.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::otel::metrics::testing {

void InstallRecorders() {
  static std::once_flag once;
  // Guarded because each call to these functions stores a newly allocated group that is not freed;
  // repeated or concurrent calls from several tests install one set.
  std::call_once(once, [] {
    std::shared_ptr<zqlog::Logger> logger = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    (void)internal::NewProcessMetrics(logger, api::GetMeter("halyard/otel/metrics/process"));
    (void)internal::NewSessionMetrics(zqlog::NewDebugLogger(logger::debug::JobSession),
                                      api::GetMeter("halyard/otel/metrics/session"));
    (void)internal::NewJobMetrics(logger, api::GetMeter("halyard/otel/metrics/job"));
    (void)NewQueueMetrics(logger, api::GetMeter("halyard/otel/metrics/queue"), "test-node");
  });
}

}  // namespace halyard::otel::metrics::testing
