// The tracer of the report package's spans.
#pragma once

#include <memory>

#include "otel/api/tracer.h"

namespace halyard::reports {

// "halyard/reports".
std::shared_ptr<otel::api::Tracer> ReportsTracer();

}  // namespace halyard::reports
