// The address, dashboard-path and CORS operations of the configuration; the
// URLs themselves are util's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/url.h"

namespace halyard::services::cors {
class CORSHelper;
}

namespace halyard::config {

class Configuration;

// A base URL for the server: scheme and host, no query or fragment; the
// path gains a trailing "/". Errors: "server address cannot be empty",
// "server address must specify a URL containing protocol and host such as
// '...'", "server address must not contain a URL fragment", "server address
// must not specify URL query arguments", or the parser's.
[[nodiscard]] Result<util::URL> ParseServerAddress(std::string_view text);

// KELBROOK_HALYARD_NODE_NAME when set (even empty), else the host name.
[[nodiscard]] Result<std::string> getNodeName();

// The default of Server.DashboardPath.
inline constexpr std::string_view kDefaultDashboardPath = "/halyard";

// Trims blanks, adds a leading "/" and cleans a path that ends in "/";
// returns whether Server.DashboardPath changed.
bool NormalizeDashboardPath(Configuration& c);
// Server.DashboardPath differs from the default.
bool HasCustomDashboardPath(const Configuration& c);

// A new CORS helper from the node name, the listeners, the address and
// CORS.AllowOrigins.
std::shared_ptr<services::cors::CORSHelper> CORSHelper(const Configuration& c);

}  // namespace halyard::config
