// The OTLP encoding of finished spans (ExportTraceServiceRequest, the body
// of a POST to /v1/traces) and the span exporter that posts it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "otel/otlp/exporter.h"
#include "otel/sdk/span_data.h"

namespace halyard::otel::otlp {

// Spans grouped by resource and scope, each group in the spans' order.
std::string EncodeSpans(const std::vector<std::shared_ptr<const sdk::SpanData>>& spans);

// Posts each batch to o.URL (".../v1/traces"); failures are ErrExportFailed.
std::shared_ptr<sdk::SpanExporter> NewSpanExporter(ExporterOptions o);

}  // namespace halyard::otel::otlp
