// The makers of the front chain's protocol and header filters, for the
// rows of the filter table.
#pragma once

#include "server/web_tables.h"

namespace halyard::server {

Result<services::Filter> MakeCustomHeaders(WebBuild& b);
Result<services::Filter> MakeStrictTransportSecurity(WebBuild& b);
Result<services::Filter> MakeXContentType(WebBuild& b);
Result<services::Filter> MakeCorrelationID(WebBuild& b);
Result<services::Filter> MakeHeaders(WebBuild& b);
Result<services::Filter> MakeDebugProxyHeaders(WebBuild& b);
// The redirect form while Server.URLNormalizationRedirects is on, else the
// rewrite form.
Result<services::Filter> MakeURLNormalization(WebBuild& b);
Result<services::Filter> MakeClearCredentials(WebBuild& b);
Result<services::Filter> MakeBaseURLRedirect(WebBuild& b);
Result<services::Filter> MakeCookieDuplicator(WebBuild& b);
Result<services::Filter> MakeDockhandVersion(WebBuild& b);
Result<services::Filter> MakeTrailingSlash(WebBuild& b);
Result<services::Filter> MakeClearOAuthIntegrationHeaders(WebBuild& b);
Result<services::Filter> MakeSockJSFilter(WebBuild& b);
Result<services::Filter> MakeSockJsApiFilter(WebBuild& b);

}  // namespace halyard::server
