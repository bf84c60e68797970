// The resource of exported telemetry: the defaults of this pipeline, the
// attributes the environment gives, and the server's own on top.
#pragma once

#include <string_view>
#include <vector>

#include "otel/api/attribute.h"
#include "otel/sdk/metric_data.h"
#include "util/errors.h"

namespace halyard::otel::sdk {

// "conflicting schema URL"
extern const Error ErrSchemaConflict;

// The pipeline's defaults ("service.name" "unknown_service:EXE" and the
// "telemetry.sdk.*" attributes) overlaid with OTEL_RESOURCE_ATTRIBUTES
// (comma-separated key=value, values percent-decoded; a malformed entry is
// skipped) and OTEL_SERVICE_NAME.
Resource DefaultResource();

// base with overlay's attributes on top (overlay wins per key). The schema
// URL is whichever is set; two different ones fail with ErrSchemaConflict.
[[nodiscard]] Result<Resource> MergeResources(const Resource& base, const Resource& overlay);

// The server's resource for every signal: "service.name" "orvane-halyard",
// "halyard.node.name" nodeName and "host.name" (left out when the host name
// cannot be read) over DefaultResource(), with the schema of semantic
// conventions 1.40.0.
[[nodiscard]] Result<Resource> TelemetryResource(std::string_view nodeName);

// attrs sorted by key, a repeated key keeping its last value.
std::vector<api::KeyValue> CanonicalAttributes(std::vector<api::KeyValue> attrs);

}  // namespace halyard::otel::sdk
