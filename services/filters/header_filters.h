// Filters of the front chain that set response headers or strip request
// headers: custom headers, nosniff, the correlation identifier, the
// credential headers only the proxy may set, strict transport security, the
// server's own headers and the proxy-header debug line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "services/filter.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

namespace halyard::services::filters {

// Adds the configured "Name: value" entries to every response (values of a
// name in the given order, existing values kept). An entry without ':'
// fails with "Invalid format for custom header: '%s'".
[[nodiscard]] Result<Filter> CreateCustomHeaderFilter(const std::vector<std::string>& entries);

// "X-Content-Type-Options: nosniff" on every response.
Status XContentTypeFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next);

// Gives every request an "X-Correlation-ID" (a fresh UUID when it carries
// none) and echoes it on the response.
Status CorrelationIDHeaderFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next);

// Removes the credential headers the proxy sets for content processes.
Status ClearCredentialsFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next);
// Whether r carries one of them: the filter changes no other request.
bool CarriesProxyCredentials(const http::Request& r, const RequestEnv& env);

// Removes the user-session token header the proxy sets for integrations.
Status ClearOAuthIntegrationHeadersFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                          FilterTarget next);
// Whether r carries that header: the filter changes no other request.
bool CarriesIntegrationToken(const http::Request& r, const RequestEnv& env);

// Adds "Strict-Transport-Security: max-age=<seconds>" from the record's
// HTTPS.StrictTransportSecurityMaxAge, next to any value already there.
Filter HTTPStrictTransportSecurityFilter(std::shared_ptr<const config::Configuration> cfg);

// Sets "Server" to serverName (even when empty) and "X-Frame-Options" to
// frameOptions unless that is empty or "NONE".
Filter NewHeadersFilter(std::string serverName, std::string frameOptions);

// Logs the four proxy headers as "Proxy Headers: {json}" while the debug
// region is on.
Filter NewDebugProxyHeadersFilter(std::shared_ptr<const zqlog::DebugLogger> debug);

}  // namespace halyard::services::filters
