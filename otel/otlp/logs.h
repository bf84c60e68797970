// The OTLP encoding of log records (ExportLogsServiceRequest, the body of
// a POST to /v1/logs) and the log exporter that posts it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "otel/otlp/exporter.h"
#include "otel/sdk/logger_provider.h"

namespace halyard::otel::otlp {

// Records grouped by resource and scope, each group in the records' order.
std::string EncodeLogs(const std::vector<std::shared_ptr<const sdk::LogData>>& logs);

// Posts each batch to o.URL (".../v1/logs"); failures are ErrExportFailed.
std::shared_ptr<sdk::LogExporter> NewLogExporter(ExporterOptions o);

}  // namespace halyard::otel::otlp
