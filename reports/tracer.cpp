/*
 * Hands out one shared tracer, created on the first call and kept.
 */
#include "reports/internal/tracer.h"

namespace halyard::reports {

std::shared_ptr<otel::api::Tracer> ReportsTracer() {
  static const auto tracer = otel::api::GetTracer("halyard/reports");
  return tracer;
}

}  // namespace halyard::reports
