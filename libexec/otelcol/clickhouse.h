// The collector's ClickHouse exporter: rows of spans, log records and metric
// points inserted over the database's HTTP interface, the tables created
// first when asked, behind a bounded queue with retries.
#pragma once

#include <memory>

#include "libexec/otelcol/config.h"
#include "libexec/otelcol/pipeline.h"

namespace halyard::otelcol {

// c.endpoint must be one ClickHouseHTTPEndpoint accepts (the configuration
// reader checks it). Nothing is sent until the first request.
std::shared_ptr<Exporter> NewClickHouseExporter(const ClickHouseConfig& c, LogFunc log);

}  // namespace halyard::otelcol
