// The metrics proxy: publishers' and administrators' requests under
// "/__metrics__/" go to the outside metrics helper over its Unix socket, so
// that the dashboard can read resource metrics.
#pragma once

#include <chrono>
#include <memory>

#include "services/service.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::services::metrics {

// Viewers and anonymous callers get the unauthorised page. The error
// "Metrics is disabled." while Metrics.Enabled is off; a helper that does
// not answer within rwTimeout per read or write is 502.
ServiceFactory NewServiceFactory(std::shared_ptr<zqlog::Logger> logger, std::chrono::nanoseconds rwTimeout);

}  // namespace halyard::services::metrics
