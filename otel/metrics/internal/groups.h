// The recorder groups' constructors, called once by New: each makes its
// instruments on its meter and, only when all exist, stores the group in
// its process-wide holder.
#pragma once

#include <memory>
#include <string>

#include "otel/api/metric.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::otel::metrics::internal {

[[nodiscard]] Status NewProcessMetrics(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<api::Meter> meter);
[[nodiscard]] Status NewSessionMetrics(std::shared_ptr<zqlog::DebugLogger> logger, std::shared_ptr<api::Meter> meter);
[[nodiscard]] Status NewJobMetrics(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<api::Meter> meter);

}  // namespace halyard::otel::metrics::internal
