// Where the collector reaches the ClickHouse database: its HTTP interface.
// The setting names the native protocol (tcp://host:9000) by tradition; the
// collector speaks HTTP, so such an endpoint is read as the host's HTTP port.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::otel::collector {

// ClickHouse's default HTTP port, used for tcp:// endpoints.
inline constexpr int kClickHouseHTTPPort = 8123;

// The base URL the collector writes to: an http:// or https:// endpoint as it
// stands (without a trailing slash), a tcp:// endpoint as
// "http://<host>:8123" (its port and path dropped). Other schemes, or an
// endpoint without a host, fail naming the endpoint.
[[nodiscard]] Result<std::string> ClickHouseHTTPEndpoint(std::string_view endpoint);

}  // namespace halyard::otel::collector
