// The OTLP encoding of one metrics collection: the body of a POST to
// /v1/metrics (ExportMetricsServiceRequest, protobuf).
#pragma once

#include <string>

#include "otel/sdk/metric_data.h"

namespace halyard::otel::otlp {

// Sums and histograms are written as cumulative; integer points as as_int.
std::string EncodeMetrics(const sdk::ResourceMetrics& rm);

}  // namespace halyard::otel::otlp
