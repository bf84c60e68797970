// The telemetry questions start-up asks of the configuration: which OTLP
// endpoints exist and whether logs, traces and metrics are exported. The
// switches themselves are operations of Configuration.
#pragma once

#include "util/errors.h"

namespace halyard::config {

struct OTLPEndpointConfig;

// "endpoint URL is required" when the entry has no Endpoint.
[[nodiscard]] Status Validate(const OTLPEndpointConfig& endpoint);

}  // namespace halyard::config
